// bus scan and commission: many modules on one line. The rules live in the bus library
// (src/bus); here the command line is read, the bus's step machines run in place, and their
// values become kv52ctl's sentences.
#include <sstream>

#include "bus/apply.h"
#include "bus/bus.h"
#include "bus/reach.h"
#include "cli/commands.h"
#include "module/module_block.h"
#include "module/profile.h"
#include "module/write_plan.h"
#include "rtu/rtu.h"
#include "serial/line_tables.h"

namespace kv52::cli {

namespace {

using bus::AutoTimeout;
using bus::BusLine;
using bus::BusSetting;
using bus::CommissionEvent;
using bus::CommissionOptions;
using bus::CommissionResult;
using bus::CommissionTarget;
using bus::FoundModule;
using bus::ModuleRates;
using bus::ScanPlan;
using bus::ScanProgress;
using bus::ScanResult;

// Accepts one station or a range: "5" gives {5, 5} and "3-9" gives {3, 9}. Without a dash,
// substr(0, npos) is the whole text, so the same expression serves both forms. Both ends are held
// to the module's station range, and a reversed range such as "9-3" is a usage error.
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
    // The tables have to be built before BaudToCode is asked below.
    BuildLineTables();
    std::vector<long> bauds;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        // The upper limit also keeps the cast to 32 bits on the next line free of loss.
        const long baud = ParseInt(item, "--bauds", 1, 4000000);
        if (BaudToCode(static_cast<std::int32_t>(baud)) < 0)
            throw UsageError{"--bauds: the serial line cannot run at " + item + " bit/s"};
        bauds.push_back(baud);
    }
    // getline yields no item for an empty text, so `--bauds ""` ends here. A trailing comma adds
    // no item either: "9600," is just 9600.
    if (bauds.empty()) throw UsageError{"--bauds needs a list such as 9600,19200"};
    return bauds;
}

// The timeout the user fixed for a scan, or nothing when the timing may adapt. A missing --timeout
// counts the same as "auto": the default in the settings is not taken as a choice, which is why
// the arguments are asked first.
std::optional<std::uint32_t> FixedTimeout(const Args& a, const Settings& s) {
    const auto v = a.get("--timeout");
    if (!v || *v == "auto") return std::nullopt;
    return s.engine.timeoutMs;
}

// Only for names that are in the value table: the pointer from FindValue is dereferenced without a
// test, so a name that is not there must not be passed.
const ValueDef& Value(std::string_view name) {
    return *FindValue(name);
}

// The module-wide block as fields: each value as `get` shows it.
Record BlockFields(const std::vector<std::uint16_t>& block) {
    Record r;
    const auto field = [&](std::string_view name, std::uint16_t reg) {
        // The block holds consecutive registers, so a register's place is its number minus the
        // block's first one. The block must reach as far as the registers asked for here.
        const std::uint16_t word = block[reg - regs::kModuleBlockStart];
        r.push_back(ShownField(std::string(name), Value(name), word));
    };
    field("id", regs::kRandomId);
    field("module-temp", regs::kModuleTemp);
    return r;
}

// Joins the settings as rate/stop bits, for example "9600/1, 9600/2"; an empty list gives an empty
// text.
std::string SettingsText(const std::vector<BusSetting>& settings) {
    std::string t;
    for (const BusSetting& s : settings)
        t += (t.empty() ? "" : ", ") + std::to_string(s.baud) + "/" + std::to_string(s.stopBits);
    return t;
}

// What commissioning tells, as kv52ctl says it.
std::string EventText(const CommissionEvent& e, std::uint32_t waitMs) {
    switch (e.kind) {
        case CommissionEvent::AnswersAt:
            return "the module answers at " + LineText(e.line) + ", station " +
                   std::to_string(e.station);
        case CommissionEvent::PowerUpsNeeded:
            return "one power-up is too short to try every rate and stop-bit setting; kv52ctl "
                   "asks for " +
                   std::to_string(e.count) + " power-ups";
        case CommissionEvent::SwitchOn:
            // Group 0 is the first wait, when the module may still be off. A later group follows a
            // power-up that brought no echo, so the module has to go off and on again. The wait is
            // built from whole seconds in RunCommission, so dividing by 1000 loses nothing.
            return std::string(e.group == 0 ? "no module answers; switch the module on now (off "
                                              "and on again if it is on)"
                                            : "switch the module off and on again now") +
                   "; kv52ctl sends the communication reset at " + SettingsText(e.settings) +
                   " (rate/stop bits) for " + std::to_string(waitMs / 1000) + " s";
        case CommissionEvent::ResetTaken:
            return "the module took the communication reset at " + LineText(e.line) + ": station " +
                   regs::ResetTargetText();
        case CommissionEvent::AnswersAfterWindow:
            return "the module answers at " + LineText(e.line) + ", station " +
                   std::to_string(e.station) + " (its 2 s window has passed)";
        case CommissionEvent::NoEchoInGroup:
            return "no echo at " + SettingsText(e.settings) +
                   " within the module's 2 s window; the next settings need another power-up";
        case CommissionEvent::Restarting:
            return "restarting the module at station " + std::to_string(e.station) + ", " +
                   LineText(e.line);
    }
    return {};
}

// Why commissioning stopped, as kv52ctl says it.
std::string ResultText(const CommissionResult& r, const CommissionTarget& target) {
    // Puts the step before the reply's own explanation, as in "confirming: " followed by the
    // detail.
    const auto verdict = [&r](const std::string& what) { return what + ": " + r.reply.detail; };
    switch (r.kind) {
        case CommissionResult::StationTaken:
            return "station " + std::to_string(target.station) + " already answers at " +
                   LineText(target.line);
        case CommissionResult::NoModule:
            return "no module appeared within " + std::to_string(r.waitMs / 1000) +
                   " s at any rate and stop-bit setting";
        case CommissionResult::WindowMissed:
            return "the module refused the communication reset at " + LineText(r.line) +
                   ": its 2 s window after power-up had passed";
        case CommissionResult::NotConfirmed:
            return "the module does not answer at station " + std::to_string(target.station) +
                   ", " + LineText(target.line) + " (" +
                   (r.heldOther      ? std::string("it holds other settings")
                    : r.answeredOnce ? r.reply.detail
                                     : std::string("no reply")) +
                   ")";
        case CommissionResult::Failed:
            switch (r.step) {
                case CommissionResult::PortRefused:
                    return "the port refused " + LineText(r.line);
                case CommissionResult::ReadingLine:
                    return verdict("reading the line");
                case CommissionResult::ReadingModule:
                    return verdict("reading the module at " + LineText(r.line));
                case CommissionResult::ApplyingProfile:
                    return verdict("applying the profile");
                case CommissionResult::WritingLine:
                    return verdict("writing the line settings");
                case CommissionResult::RestartingModule:
                    return verdict("restarting the module");
                case CommissionResult::Confirming:
                    return verdict("confirming");
                case CommissionResult::SendingReset:
                    return verdict("sending the reset");
                // With no step named there is nothing to put in front, so control leaves the inner
                // switch and the bare detail is returned.
                case CommissionResult::None:
                    break;
            }
            return r.reply.detail;
        case CommissionResult::SeveralModules: {
            std::string t = "more than one module answers: ";
            for (std::size_t i = 0; i < r.modules.size(); ++i) {
                const bus::RollCallAnswer& m = r.modules[i];
                t += i ? "; " : "";
                // Colliding replies give no register values to show, so this case has to be left
                // before the block is indexed below.
                if (m.collision) {
                    t += "two or more at " + LineText(m.line) + " (their replies collide)";
                    continue;
                }
                t += "station " +
                     std::to_string(m.block[regs::kStation - regs::kModuleBlockStart]) + " at " +
                     LineText(m.line) + " (ID " +
                     std::to_string(m.block[regs::kRandomId - regs::kModuleBlockStart]) + ")";
            }
            return t;
        }
        // These two have no text here: RunCommission prints the record for Done and words the
        // interruption itself.
        case CommissionResult::Done:
        case CommissionResult::Interrupted:
            break;
    }
    return {};
}

// One status line on stderr that is written over again and again. Whether stderr is a terminal is
// asked once, in the constructor; if it is not, both methods do nothing, and a redirected log gets
// neither progress lines nor control sequences.
class Progress {
  public:
    explicit Progress(CliEnv& env) : m_env(env), m_on(env.errIsTerminal()) {}
    void show(const ScanProgress& p) {
        if (!m_on) return;
        // The carriage return goes back to the start of the line, and the escape sequence at the
        // end erases what a longer previous text left behind. The flush is needed because no
        // newline is written. Station 0 in the progress stands for the roll call.
        m_env.err << "\r" << LineText(p.line) << ": "
                  << (p.station ? "station " + std::to_string(p.station) : "address 0 (roll call)")
                  << ", " << p.found << " found\033[K" << std::flush;
    }
    // Call this before anything else is written to stderr, otherwise the next message starts in
    // the middle of the status line.
    void clear() {
        if (m_on) m_env.err << "\r\033[K" << std::flush;
    }

  private:
    CliEnv& m_env;
    bool m_on;
};

}  // namespace

// Builds a ScanPlan from the options, narrows it to what a network line allows, opens the port and
// runs the scan's step machine to its end in this thread. What was found then becomes table rows
// on stdout, while remarks go to stderr. The exit code is about finding something: an interrupted
// scan that found a module still returns kExitOk, and the "complete" field tells the difference.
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
    // Without --stop both 1 and 2 stop bits are swept; with it, only the one given.
    plan.stops =
        a.has("--stop") ? std::vector<int>{c.settings.line.stopBits} : std::vector<int>{1, 2};
    // Filled from the settings even when --stop was not given, so it then holds the default. A
    // line with a fixed rate falls back on it below.
    plan.namedStop = c.settings.line.stopBits;
    plan.parity = c.settings.line.parity;
    // The number is thrown away: this call only enforces 1 to 600000 ms for a scan. The value
    // itself comes from the settings through FixedTimeout.
    if (const auto t = a.get("--timeout"); t && *t != "auto") ParseInt(*t, "--timeout", 1, 600000);
    const auto net = PortNetLine(env, a);
    // A nonzero result means that the far end decides the rate. If it is 9600, `--bauds
    // 9600,19200` is refused because of 19200, while a scan without --bauds quietly shrinks from
    // the module's rates to 9600 alone. This is settled before the port is opened, so a refused
    // list sends nothing.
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
    // The port is opened with the first combination of the sweep and not with --baud. A copy is
    // changed, so c.settings keeps what the user gave.
    s.line.baud = plan.bauds.front();
    s.line.stopBits = plan.stops.front();
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;
    AutoTimeout timing(FixedTimeout(a, c.settings));
    // Asked again of the port now open, where the earlier check went by the arguments. The network
    // allowance is set before the timing is handed to the BusLine.
    if (const auto opened = NetLineOf(o.session->lib(), o.session->port()))
        timing.allowNetwork(*opened);
    BusLine bus(o.session->lib(), env.ticks, o.session->port(), timing,
                s.verbose ? VerboseTrace(env) : TraceFn{});
    Progress progress(env);
    // The observer's callback holds a reference to `progress`, so both have to live until
    // driver.run returns.
    bus::ScanObserver observer;
    observer.interrupted = env.interrupted;
    observer.progress = [&progress](const ScanProgress& p) { progress.show(p); };
    bus::BlockingDriver driver(bus.lib(), env.ticks, env.sleeper, bus.port());
    const ScanResult result = driver.run(bus.steps(), bus::ScanBus(bus, plan, observer));
    // Clears the status line first, so that the messages and the table below start on an empty
    // line.
    progress.clear();
    if (result.portError) {
        env.err << "kv52ctl: the port failed during the scan: " << SioErrorText(result.portError)
                << "\n";
        return kExitPort;
    }
    // An interruption is not treated as a failure: the place where the scan stopped is reported
    // and the rows collected so far are still printed.
    if (!result.complete)
        env.err << "kv52ctl: interrupted at " << LineText(result.stoppedAt.line)
                << (result.stoppedAt.station
                        ? ", station " + std::to_string(result.stoppedAt.station)
                        : std::string(", address 0"))
                << "; what was found so far follows\n";

    std::vector<Record> rows;
    int modules = 0;
    for (const FoundModule& m : result.found) {
        Record r = {Field{"station", std::to_string(m.station), m.station},
                    Field{"baud", std::to_string(m.line.baud), m.line.baud}};
        // A collision has no trustworthy register block, so the row keeps the same columns with
        // placeholder text and null in JSON, and m.block is not touched.
        if (m.collision) {
            r.push_back(Field{"id", "collision", nullptr});
            r.push_back(Field{"module-temp", "-", nullptr});
            r.push_back(JsonOnly("collision", true));
            env.err << "kv52ctl: station " << m.station << " at " << LineText(m.line)
                    << ": replies fail the CRC or disagree: two modules probably share this "
                       "address\n";
        } else {
            ++modules;
            // The temporary Record lives until the loop ends, so its fields can be moved out
            // instead of copied.
            for (Field& f : BlockFields(m.block)) r.push_back(std::move(f));
            const auto word = [&m](std::uint16_t reg) {
                return m.block[reg - regs::kModuleBlockStart];
            };
            // Stop bits and parity appear in JSON only; the text table keeps to the four columns
            // of the header below.
            r.push_back(JsonOnly("stop", JsonValue(Value("stop"), word(regs::kStopIndex))));
            r.push_back(JsonOnly("parity", JsonValue(Value("parity"), word(regs::kParityIndex))));
            r.push_back(JsonOnly("collision", false));
        }
        rows.push_back(std::move(r));
    }
    c.out.header({"station", "baud", "id", "module-temp"});
    c.out.table(rows, {JsonOnly("complete", result.complete)}, "modules");
    // A lone collision also fills result.found, so it ends with kExitOk and a row in the table; no
    // reply at all is what leads in here.
    if (modules == 0 && result.found.empty()) {
        env.err << "kv52ctl: no module answered at stations " << plan.first << "-" << plan.last;
        // Comparing addresses finds the first element, which works because b is a reference into
        // the list. The result reads " at 9600/1, 9600/2".
        for (const BusSetting& b : result.swept)
            env.err << (&b == &result.swept.front() ? " at " : ", ") << b.baud << "/" << b.stopBits;
        if (result.swept.empty()) env.err << " (no rate answered address 0)";
        env.err << "\n";
        return kExitNoReply;
    }
    return kExitOk;
}

// Checks the target, the kind of line and the profile before the port is opened, so a usage error
// leaves the module alone. bus::Commission then does the work as a step machine, telling its
// progress through options.report, and the switch at the end turns the result into a message and
// an exit code.
int RunCommission(Context& c) {
    const Args& a = c.args;
    CliEnv& env = c.env;
    NeedPositionals(a, 0);
    // The option itself is asked for, because the settings hold a default station: without this
    // test, a forgotten --station would commission the module to that default.
    const auto station = a.get("--station");
    if (!station)
        throw UsageError{"commission needs --station N (" +
                         std::string(regs::kModuleStationRangeText) + ")"};
    CommissionTarget target;
    target.station =
        static_cast<int>(ParseInt(*station, "--station", regs::kStationMin, regs::kStationMax));
    // The target line is made of --baud, --parity and --stop, or their defaults where they are
    // missing.
    target.line = c.settings.line;
    const std::vector<long> rates = ModuleRates();
    // A rate the serial port can run is not enough here, since the module itself has to be set to
    // it.
    if (std::find(rates.begin(), rates.end(), target.line.baud) == rates.end()) {
        std::string list;
        for (const long r : rates) list += (list.empty() ? "" : ", ") + std::to_string(r);
        throw UsageError{"--baud: the module runs at " + list + " bit/s"};
    }
    // `net` is dereferenced only once a bar was found, so CommissionBarOf has to return None for a
    // line that is no network line.
    if (const auto net = PortNetLine(env, a); bus::CommissionBarOf(net) != bus::CommissionBar::None)
        throw UsageError{
            std::string("commission cannot run over ") + net::SchemeName(net->url.scheme) + ":// " +
            (bus::CommissionBarOf(net) == bus::CommissionBar::FixedRate
                 ? "(the serial server's rate is fixed; commissioning calls the module at every "
                   "rate and moves it to a new one): use rfc2217://"
                 : "(a gateway drops the address-0 requests commissioning needs and cannot "
                   "change the line's rate): use rfc2217:// or a serial port")};
    CommissionOptions options;
    // Seconds become milliseconds: the default 30 gives 30000, and the largest, 3600, gives
    // 3600000, which fits 32 bits.
    options.waitMs = static_cast<std::uint32_t>(
        ParseInt(a.get("--wait").value_or("30"), "--wait", 1, 3600) * 1000);
    options.interrupted = env.interrupted;
    options.commands = c.settings.commands;
    // Declared outside the if below because applyProfile keeps a reference to it and is called
    // only during driver.run, long after that block has ended.
    RegisterValues profileValues;
    if (const auto path = a.get("--profile")) {
        profile::Loaded l = profile::LoadProfileFile(*path);
        if (!l.profile) throw UsageError{*path + ": " + l.error};
        // The profile's line settings are commission's own options; one that holds stop bits
        // 1.5 is still refused without --force, as apply --include-comm refuses it.
        RefuseUnreachable(*l.profile, *path, a.has("--force"), true);
        bool lineInProfile = false;
        for (const profile::Setting& s : l.profile->settings) {
            // Line settings are kept out of the values to write. Written along with the profile,
            // they would compete with the station and line given as options.
            if (profile::IsLineSetting(s.reg))
                lineInProfile = true;
            else
                profileValues[s.reg] = s.word;
        }
        if (lineInProfile)
            env.err << "kv52ctl: the profile's station, baud, parity and stop are left to "
                       "commission's own options\n";
        options.applyProfile = [&profileValues](BusLine& bus, std::uint8_t at) {
            return bus::ApplyValues(bus, at, profileValues);
        };
    }

    Settings s = c.settings;
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;
    // Any --timeout counts as fixed here. There is no test for "auto" as in FixedTimeout, because
    // RunCli lets that word through only for commands whose timeoutAuto is set.
    AutoTimeout timing(a.has("--timeout") ? std::optional<std::uint32_t>(s.engine.timeoutMs)
                                          : std::nullopt);
    if (const auto opened = NetLineOf(o.session->lib(), o.session->port()))
        timing.allowNetwork(*opened);
    BusLine bus(o.session->lib(), env.ticks, o.session->port(), timing,
                s.verbose ? VerboseTrace(env) : TraceFn{});
    // The wait is copied into the callback because `options` is moved into Commission below; a
    // reference to options.waitMs would point into an object given away.
    options.report = [&env, wait = options.waitMs](const CommissionEvent& e) {
        env.err << "kv52ctl: " << EventText(e, wait) << "\n" << std::flush;
    };
    bus::BlockingDriver driver(bus.lib(), env.ticks, env.sleeper, bus.port());
    SayCommandValue(env, s, regs::kCommReset);
    SayCommandValue(env, s, regs::kRestart);
    const CommissionResult r =
        driver.run(bus.steps(), bus::Commission(bus, target, std::move(options)));
    // Empty for Done and Interrupted, whose cases below do not use it.
    const std::string detail = ResultText(r, target);
    const std::string where =
        "station " + std::to_string(target.station) + ", " + LineText(target.line);
    switch (r.kind) {
        case CommissionResult::Done: {
            Record rec = {Field{"station", std::to_string(target.station), target.station},
                          Field{"baud", std::to_string(target.line.baud), target.line.baud}};
            const auto word = [&r](std::uint16_t reg) {
                return r.block[reg - regs::kModuleBlockStart];
            };
            // The station and baud above come from the target, while these three come from the
            // register block in the result, so they show what the module holds.
            for (const auto& [name, reg] :
                 {std::pair{"parity", regs::kParityIndex}, std::pair{"stop", regs::kStopIndex},
                  std::pair{"id", regs::kRandomId}})
                rec.push_back(ShownField(name, Value(name), word(reg)));
            c.out.record(rec);
            return kExitOk;
        }
        case CommissionResult::StationTaken:
            env.err << "kv52ctl: " << detail;
            // The block may be empty even though the station answered, so the ID is added only
            // when there is one to index.
            if (!r.block.empty())
                env.err << " (ID " << r.block[regs::kRandomId - regs::kModuleBlockStart] << ")";
            env.err << "; nothing was changed. Choose another --station, or switch that module "
                       "off: only the module to commission may be on the line\n";
            return kExitFailure;
        case CommissionResult::SeveralModules:
            env.err << "kv52ctl: " << detail
                    << "; nothing was changed. Commissioning sets the one new module: switch "
                       "every other module off (or disconnect it), leave only the new one on, "
                       "and run commission again\n";
            return kExitFailure;
        case CommissionResult::NoModule:
            env.err << "kv52ctl: " << detail
                    << ". Check that the module has power and that A and B are wired the right "
                       "way round, then run kv52ctl again and switch the module on when it "
                       "asks (or give a longer --wait)\n";
            return kExitNoReply;
        case CommissionResult::WindowMissed:
            env.err << "kv52ctl: " << detail
                    << ". Switch the module off, run kv52ctl again and switch the module on "
                       "when it asks\n";
            return kExitNoReply;
        case CommissionResult::NotConfirmed:
            env.err << "kv52ctl: " << detail << "; read it back with `kv52ctl bus scan`\n";
            return kExitNoReply;
        case CommissionResult::Failed:
            env.err << "kv52ctl: " << detail << " (" << where << " not reached)\n";
            // A port error gets its own exit code, so a script can tell a lost port from a module
            // that refused a step.
            return r.portError ? kExitPort : kExitFailure;
        case CommissionResult::Interrupted:
            // The stop can fall between two writes, so the message promises nothing about the
            // module's state.
            env.err << "kv52ctl: interrupted; the module may be half set: run commission "
                       "again\n";
            return kExitFailure;
    }
    return kExitFailure;
}

}  // namespace kv52::cli
