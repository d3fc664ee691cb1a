// bus scan and commission: many modules on one line (the rules live in bus.cpp).
#include <sstream>

#include "cli/bus.h"
#include "cli/commands.h"
#include "module/profile.h"
#include "module/write_plan.h"
#include "rtu/rtu.h"
#include "serial/line_tables.h"

namespace kv52::cli {

namespace {

std::pair<int, int> ParseStations(const std::string& text) {
    const auto dash = text.find('-');
    const std::string what = "--stations";
    const int lo = static_cast<int>(
        ParseInt(text.substr(0, dash), what, regs::kStationMin, regs::kStationMax));
    const int hi = dash == std::string::npos
                       ? lo
                       : static_cast<int>(ParseInt(text.substr(dash + 1), what, regs::kStationMin,
                                                   regs::kStationMax));
    if (lo > hi) throw UsageError{"--stations A-B needs A <= B"};
    return {lo, hi};
}

std::vector<long> ParseBauds(const std::string& list) {
    BuildLineTables();
    std::vector<long> bauds;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const long baud = ParseInt(item, "--bauds", 1, 4000000);
        if (BaudToCode(static_cast<std::int32_t>(baud)) < 0)
            throw UsageError{"--bauds: the serial line cannot run at " + item + " bit/s"};
        bauds.push_back(baud);
    }
    if (bauds.empty()) throw UsageError{"--bauds needs a list such as 9600,19200"};
    return bauds;
}

std::optional<std::uint32_t> FixedTimeout(const Args& a, const Settings& s) {
    const auto v = a.get("--timeout");
    if (!v || *v == "auto") return std::nullopt;
    return s.engine.timeoutMs;
}

const ValueDef& Value(std::string_view name) {
    return *FindValue(name);
}

// The module-wide block as fields: each value as `get` shows it.
Record BlockFields(const std::vector<std::uint16_t>& block) {
    Record r;
    const auto field = [&](std::string_view name, std::uint16_t reg) {
        const std::uint16_t word = block[reg - regs::kModuleBlockStart];
        r.push_back(
            Field{std::string(name), ShowValue(Value(name), word), JsonValue(Value(name), word)});
    };
    field("id", regs::kRandomId);
    field("module-temp", regs::kModuleTemp);
    return r;
}

// A profile's values as `apply` writes them: what the module holds, the fewest frames the
// planner makes of what differs, each read back.
Reply ApplyValues(BusLine& bus, std::uint8_t station, const RegisterValues& values) {
    RegisterValues held;
    Reply r;
    r.outcome = Outcome::Ok;
    for (const profile::Block& b : profile::ModuleReadPlan()) {
        const auto first = values.lower_bound(b.start);
        if (first == values.end() || first->first >= b.start + b.count) continue;
        r = bus.exchange(rtu::ReadHoldingRequest(station, b.start, b.count), kConfigureAttempts,
                         kConfigureExtraMs);
        if (r.outcome != Outcome::Ok) return r;
        const std::vector<std::uint16_t> words = rtu::ReplyWords(r.frame);
        for (std::size_t i = 0; i < words.size(); ++i)
            held[static_cast<std::uint16_t>(b.start + i)] = words[i];
    }
    for (const PlannedWrite& w : PlanWrites(held, values)) {
        r = bus.exchange(w.payload(station), kConfigureAttempts, kConfigureExtraMs);
        if (r.outcome != Outcome::Ok) return r;
        const auto count = static_cast<std::uint16_t>(w.values.size());
        r = bus.exchange(rtu::ReadHoldingRequest(station, w.start, count), kConfigureAttempts,
                         kConfigureExtraMs);
        if (r.outcome != Outcome::Ok) return r;
        const std::vector<std::uint16_t> words = rtu::ReplyWords(r.frame);
        RegisterValues written, read;
        for (std::uint16_t k = 0; k < count; ++k) {
            written[static_cast<std::uint16_t>(w.start + k)] = w.values[k];
            if (k < words.size()) read[static_cast<std::uint16_t>(w.start + k)] = words[k];
        }
        for (const auto& [reg, verdict] : CheckReadBack(written, read))
            if (verdict.verdict != ReadBack::Confirmed) {
                r.outcome = Outcome::BadReply;
                r.detail = "register " + std::to_string(reg) + " reads back " +
                           std::to_string(verdict.read) + " after the write";
                return r;
            }
    }
    return r;
}

class Progress {
  public:
    explicit Progress(CliEnv& env) : m_env(env), m_on(env.errIsTerminal()) {}
    void show(const ScanProgress& p) {
        if (!m_on) return;
        m_env.err << "\r" << LineText(p.line) << ": "
                  << (p.station ? "station " + std::to_string(p.station) : "address 0 (roll call)")
                  << ", " << p.found << " found\033[K" << std::flush;
    }
    void clear() {
        if (m_on) m_env.err << "\r\033[K" << std::flush;
    }

  private:
    CliEnv& m_env;
    bool m_on;
};

}  // namespace

int RunBus(Context& c) {
    const Args& a = c.args;
    CliEnv& env = c.env;
    if (a.positional.empty() || a.positional[0] != "scan")
        throw UsageError{"bus takes a word: bus scan"};
    NeedPositionals(a, 1);
    ScanPlan plan;
    std::tie(plan.first, plan.last) = ParseStations(
        a.get("--stations")
            .value_or(std::to_string(regs::kStationMin) + "-" + std::to_string(regs::kStationMax)));
    plan.baudsNamed = a.has("--bauds");
    plan.bauds = plan.baudsNamed ? ParseBauds(*a.get("--bauds")) : ModuleRates();
    plan.stops =
        a.has("--stop") ? std::vector<int>{c.settings.line.stopBits} : std::vector<int>{1, 2};
    plan.namedStop = c.settings.line.stopBits;
    plan.parity = c.settings.line.parity;
    if (const auto t = a.get("--timeout"); t && *t != "auto") ParseInt(*t, "--timeout", 1, 600000);
    const auto net = PortNetLine(env, a);
    if (const long own = OwnRate(net, c.settings.line)) {
        // The serial server or gateway runs the line at its own rate: only that one is swept.
        for (const long b : plan.bauds)
            if (plan.baudsNamed && b != own)
                throw UsageError{"--bauds: over " + std::string(net::SchemeName(net->url.scheme)) +
                                 ":// the far end's rate is set at the server, not by kv52ctl, "
                                 "so only the line's own rate (" +
                                 std::to_string(own) +
                                 ") can be scanned; use rfc2217:// to scan other rates"};
        plan.bauds = {own};
        plan.baudsNamed = true;
        plan.stops = {plan.namedStop};
    }
    // Many gateways drop unit 0: the stations are swept without the roll call.
    if (net && !net->canBroadcast) plan.rollCall = false;

    Settings s = c.settings;
    s.line.baud = plan.bauds.front();
    s.line.stopBits = plan.stops.front();
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;
    AutoTimeout timing(FixedTimeout(a, c.settings));
    if (const auto opened = NetLineOf(o.session->lib(), o.session->port()))
        timing.allowNetwork(std::max(NetAllowanceMs(*opened), opened->minTimeoutMs));
    BusLine bus(o.session->lib(), env.ticks, env.sleeper, o.session->port(), timing,
                s.verbose ? VerboseTrace(env) : TraceFn{});
    Progress progress(env);
    const ScanResult result = ScanBus(bus, plan, env.interrupted,
                                      [&progress](const ScanProgress& p) { progress.show(p); });
    progress.clear();
    if (result.portError) {
        env.err << "kv52ctl: the port failed during the scan: " << SioErrorText(result.portError)
                << "\n";
        return kExitPort;
    }
    if (!result.complete)
        env.err << "kv52ctl: interrupted at " << result.stoppedAt
                << "; what was found so far follows\n";

    std::vector<Record> rows;
    int modules = 0;
    for (const FoundModule& m : result.found) {
        Record r = {Field{"station", std::to_string(m.station), m.station},
                    Field{"baud", std::to_string(m.line.baud), m.line.baud}};
        if (m.collision) {
            r.push_back(Field{"id", "collision", nullptr});
            r.push_back(Field{"module-temp", "-", nullptr});
            r.push_back(JsonOnly("collision", true));
            env.err << "kv52ctl: station " << m.station << " at " << LineText(m.line)
                    << ": replies fail the CRC or disagree: two modules probably share this "
                       "address\n";
        } else {
            ++modules;
            for (Field& f : BlockFields(m.block)) r.push_back(std::move(f));
            const auto word = [&m](std::uint16_t reg) {
                return m.block[reg - regs::kModuleBlockStart];
            };
            r.push_back(JsonOnly("stop", JsonValue(Value("stop"), word(regs::kStopIndex))));
            r.push_back(JsonOnly("parity", JsonValue(Value("parity"), word(regs::kParityIndex))));
            r.push_back(JsonOnly("collision", false));
        }
        rows.push_back(std::move(r));
    }
    c.out.header({"station", "baud", "id", "module-temp"});
    c.out.table(rows, {JsonOnly("complete", result.complete)}, "modules");
    if (modules == 0 && result.found.empty()) {
        env.err << "kv52ctl: no module answered at stations " << plan.first << "-" << plan.last;
        for (const BusSetting& b : result.swept)
            env.err << (&b == &result.swept.front() ? " at " : ", ") << b.baud << "/" << b.stopBits;
        if (result.swept.empty()) env.err << " (no rate answered address 0)";
        env.err << "\n";
        return kExitNoReply;
    }
    return kExitOk;
}

int RunCommission(Context& c) {
    const Args& a = c.args;
    CliEnv& env = c.env;
    NeedPositionals(a, 0);
    const auto station = a.get("--station");
    if (!station)
        throw UsageError{"commission needs --station N (" +
                         std::string(regs::kModuleStationRangeText) + ")"};
    CommissionTarget target;
    target.station =
        static_cast<int>(ParseInt(*station, "--station", regs::kStationMin, regs::kStationMax));
    target.line = c.settings.line;
    const std::vector<long> rates = ModuleRates();
    if (std::find(rates.begin(), rates.end(), target.line.baud) == rates.end()) {
        std::string list;
        for (const long r : rates) list += (list.empty() ? "" : ", ") + std::to_string(r);
        throw UsageError{"--baud: the module runs at " + list + " bit/s"};
    }
    if (const auto net = PortNetLine(env, a); net && !net->canSetRate)
        throw UsageError{
            std::string("commission cannot run over ") + net::SchemeName(net->url.scheme) + ":// " +
            (net->canBroadcast
                 ? "(the serial server's rate is fixed; commissioning calls the module at every "
                   "rate and moves it to a new one): use rfc2217://"
                 : "(a gateway drops the address-0 requests commissioning needs and cannot "
                   "change the line's rate): use rfc2217:// or a serial port")};
    CommissionOptions options;
    options.waitMs = static_cast<std::uint32_t>(
        ParseInt(a.get("--wait").value_or("30"), "--wait", 1, 3600) * 1000);
    options.interrupted = env.interrupted;
    RegisterValues profileValues;
    if (const auto path = a.get("--profile")) {
        profile::Loaded l = profile::LoadProfileFile(*path);
        if (!l.profile) throw UsageError{*path + ": " + l.error};
        bool lineInProfile = false;
        for (const profile::Setting& s : l.profile->settings) {
            if (profile::IsLineSetting(s.reg))
                lineInProfile = true;
            else
                profileValues[s.reg] = s.word;
        }
        if (lineInProfile)
            env.err << "kv52ctl: the profile's station, baud, parity and stop are left to "
                       "commission's own options\n";
        options.applyProfile = [&profileValues](BusLine& bus, std::uint8_t at) {
            return ApplyValues(bus, at, profileValues);
        };
    }

    Settings s = c.settings;
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;
    AutoTimeout timing(a.has("--timeout") ? std::optional<std::uint32_t>(s.engine.timeoutMs)
                                          : std::nullopt);
    if (const auto opened = NetLineOf(o.session->lib(), o.session->port()))
        timing.allowNetwork(NetAllowanceMs(*opened));
    BusLine bus(o.session->lib(), env.ticks, env.sleeper, o.session->port(), timing,
                s.verbose ? VerboseTrace(env) : TraceFn{});
    const CommissionResult r =
        Commission(bus, target, options, env.ticks, [&env](const std::string& t) {
            env.err << "kv52ctl: " << t << "\n" << std::flush;
        });
    const std::string where =
        "station " + std::to_string(target.station) + ", " + LineText(target.line);
    switch (r.kind) {
        case CommissionResult::Done: {
            Record rec = {Field{"station", std::to_string(target.station), target.station},
                          Field{"baud", std::to_string(target.line.baud), target.line.baud}};
            const auto word = [&r](std::uint16_t reg) {
                return r.block[reg - regs::kModuleBlockStart];
            };
            for (const auto& [name, reg] :
                 {std::pair{"parity", regs::kParityIndex}, std::pair{"stop", regs::kStopIndex},
                  std::pair{"id", regs::kRandomId}})
                rec.push_back(Field{name, ShowValue(Value(name), word(reg)),
                                    JsonValue(Value(name), word(reg))});
            c.out.record(rec);
            return kExitOk;
        }
        case CommissionResult::StationTaken:
            env.err << "kv52ctl: " << r.detail;
            if (!r.block.empty())
                env.err << " (ID " << r.block[regs::kRandomId - regs::kModuleBlockStart] << ")";
            env.err << "; nothing was changed. Choose another --station, or switch that module "
                       "off: only the module to commission may be on the line\n";
            return kExitFailure;
        case CommissionResult::NoModule:
            env.err << "kv52ctl: " << r.detail
                    << ". Check that the module has power and that A and B are wired the right "
                       "way round, then run kv52ctl again and switch the module on when it "
                       "asks (or give a longer --wait)\n";
            return kExitNoReply;
        case CommissionResult::WindowMissed:
            env.err << "kv52ctl: " << r.detail
                    << ". Switch the module off, run kv52ctl again and switch the module on "
                       "when it asks\n";
            return kExitNoReply;
        case CommissionResult::NotConfirmed:
            env.err << "kv52ctl: " << r.detail << "; read it back with `kv52ctl bus scan`\n";
            return kExitNoReply;
        case CommissionResult::Failed:
            env.err << "kv52ctl: " << r.detail << " (" << where << " not reached)\n";
            return r.portError ? kExitPort : kExitFailure;
        case CommissionResult::Interrupted:
            env.err << "kv52ctl: interrupted; the module may be half set: run commission "
                       "again\n";
            return kExitFailure;
    }
    return kExitFailure;
}

}  // namespace kv52::cli
