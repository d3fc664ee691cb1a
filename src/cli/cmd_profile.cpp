// save, diff and apply: configuration profiles (device/profile.h) against the module.
#include <cctype>
#include <set>

#include "bus/apply.h"
#include "cli/commands.h"
#include "module/profile.h"
#include "module/write_plan.h"

namespace kv52::cli {

namespace {

using profile::Profile;

// The session's module for the bus's apply loop: every exchange in place, on the session's
// engine with the user's time-out and retries (blocks read one register at a time where the
// module refuses block reads).
class SessionLink final : public bus::IModuleLink {
  public:
    explicit SessionLink(Session& session) : m_session(session) {}
    bus::Task<Reply> write(Bytes payload) override {
        co_return m_session.engine().transact(payload);
    }
    bus::Task<Read> read(std::uint16_t start, std::uint16_t count) override {
        Read r;
        r.reply = m_session.module().readBlock(start, count, r.words);
        co_return r;
    }

  private:
    Session& m_session;
};

// Runs a step machine of the apply loop in place (the session's link never waits on a
// driver).
template <class T>
T RunInPlace(bus::Task<T> task) {
    task.start();
    return task.take();
}

// The registers of `wanted` as the module holds them, in the fewest reads that cover them.
Reply ReadHeld(Session& session, const RegisterValues& wanted, RegisterValues& held) {
    SessionLink link(session);
    bus::Held h = RunInPlace(bus::ReadHeld(link, wanted));
    held.insert(h.values.begin(), h.values.end());
    return h.reply;
}

// A profile named on the command line, taken as saved; a file that cannot be read or is
// refused is a usage error, and nothing is sent.
Profile LoadOrRefuse(const Args& a) {
    NeedPositionals(a, 1);
    if (a.positional.empty() || a.positional[0].empty()) throw UsageError{"name the profile FILE"};
    profile::Loaded l = profile::LoadProfileFile(a.positional[0]);
    if (!l.profile) throw UsageError{a.positional[0] + ": " + l.error};
    return std::move(*l.profile);
}

// kv52ctl's options that reach the module once the line settings written have taken effect.
std::string Line(const RegisterValues& held, const RegisterValues& wanted) {
    const auto get = [&](std::uint16_t reg) {
        const auto w = wanted.find(reg);
        return w != wanted.end() ? w->second : held.at(reg);
    };
    const ValueDef& parity = *FindValue("parity");
    const ValueDef& stop = *FindValue("stop");
    std::string p = ShowValue(parity, get(regs::kParityIndex));
    for (char& ch : p) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string s = ShowValue(stop, get(regs::kStopIndex));
    if (s.size() > 2 && s.substr(s.size() - 2) == ".0") s.resize(s.size() - 2);
    return "--station " + std::to_string(get(regs::kStation)) + " --baud " +
           std::to_string(regs::BtIndexToRate(get(regs::kBaudIndex))) + " --parity " + p +
           " --stop " + s;
}

}  // namespace

int RunSave(Context& c) {
    NeedPositionals(c.args, 1);
    if (c.args.positional.empty() || c.args.positional[0].empty())
        throw UsageError{"name the FILE to save the profile in"};
    const std::string path = c.args.positional[0];
    Opened o = Open(c.env, c.args, c.settings);
    if (!o.session) return o.code;
    RegisterValues module;
    for (const profile::Block& b : profile::ModuleReadPlan()) {
        std::vector<std::uint16_t> words;
        const Reply r = o.session->module().readBlock(b.start, b.count, words);
        if (r.outcome != Outcome::Ok) return o.session->fail(r);
        for (std::size_t i = 0; i < words.size(); ++i)
            module[static_cast<std::uint16_t>(b.start + i)] = words[i];
    }
    profile::Meta meta;
    meta.saved = c.env.timestamp ? c.env.timestamp() : "";
    meta.tool = "kv52ctl";
    if (const auto note = c.args.get("--note")) meta.note = *note;
    std::vector<std::string> skipped;
    const Profile p = profile::FromModule(module, meta, &skipped);
    for (const std::string& s : skipped)
        c.env.err << "kv52ctl: left out of the profile: " << s << "\n";
    if (const std::string e = profile::SaveProfileFile(path, profile::ToJson(p)); !e.empty()) {
        c.env.err << "kv52ctl: " << e << "\n";
        return kExitFailure;
    }
    c.out.record(
        {Field{"saved", path, path}, Field{"values", std::to_string(p.settings.size()) + " values",
                                           static_cast<int>(p.settings.size())}});
    return kExitOk;
}

int RunDiff(Context& c) {
    const Profile p = LoadOrRefuse(c.args);
    Opened o = Open(c.env, c.args, c.settings);
    if (!o.session) return o.code;
    RegisterValues held;
    const Reply r = ReadHeld(*o.session, p.wanted(), held);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    std::vector<Record> rows;
    for (const profile::Difference& d : profile::Compare(p, held))
        rows.push_back({Field{"key", d.key, d.key}, Field{"module", d.module, d.module},
                        Field{"file", d.profile, d.profile}});
    if (!c.settings.json && !rows.empty()) c.out.header({"key", "module", "file"});
    c.out.table(rows, {JsonOnly("same", rows.empty())}, "differences");
    if (rows.empty() && !c.settings.json) c.env.err << "kv52ctl: the module holds the profile\n";
    return rows.empty() ? kExitOk : kExitDifferent;
}

int RunApply(Context& c) {
    const Profile p = LoadOrRefuse(c.args);
    const bool dryRun = c.args.has("--dry-run");
    const bool includeComm = c.args.has("--include-comm");
    const bool restart = c.args.has("--restart");
    if (c.settings.station == regs::kBroadcastStation)
        throw UsageError{"apply reads every value back: give the module's own --station"};
    // Only a write is refused: a dry run writes nothing, and without --include-comm the line
    // settings (a saved stop bits 1.5 among them) stay as they are.
    if (!dryRun) RefuseUnreachable(p, c.args.positional[0], c.args.has("--force"), includeComm);

    // Line settings change how the module is reached after its next restart: only on request,
    // and last.
    profile::Writes writes = profile::WritesOf(p);
    RegisterValues& values = writes.values;
    RegisterValues& line = writes.line;
    std::map<std::uint16_t, const profile::Setting*> byReg;
    for (const profile::Setting& s : p.settings) byReg[s.reg] = &s;
    if (!includeComm && !line.empty()) {
        c.env.err << "kv52ctl: the profile's station, baud, parity and stop are left as they are "
                     "(add --include-comm to write them)\n";
        line.clear();
    }

    Opened o = Open(c.env, c.args, c.settings);
    if (!o.session) return o.code;
    RegisterValues held;
    RegisterValues all = values;
    all.insert(line.begin(), line.end());
    if (includeComm) {
        // The report says how to reach the module: every line setting is needed.
        for (const catalog::Value& v : catalog::kValues)
            if (v.onRestart) all.emplace(v.base, 0);
    }
    Reply r = ReadHeld(*o.session, all, held);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);

    std::vector<PlannedWrite> plan = PlanWrites(held, values);
    const std::vector<PlannedWrite> linePlan = PlanWrites(held, line);
    plan.insert(plan.end(), linePlan.begin(), linePlan.end());

    if (dryRun) {
        std::vector<Record> rows;
        for (const PlannedWrite& w : plan) {
            const std::string frame =
                codec::GetHEXString(codec::AppendCRC(w.payload(c.settings.station)));
            rows.push_back({Field{"frame", frame, frame}});
        }
        c.out.table(rows, {JsonOnly("dry_run", true)}, "frames");
        c.env.err << "kv52ctl: dry run: " << plan.size() << " frame(s) would be sent, none was\n";
        return kExitOk;
    }

    std::vector<Record> rows;
    std::set<std::uint16_t> done;
    bool differs = false;
    const auto report = [&](std::uint16_t reg, const std::string& result, const Json& json) {
        const profile::Setting& s = *byReg.at(reg);
        const std::string value = ShowValue(*s.value, s.word);
        rows.push_back({Field{"key", s.key, s.key},
                        Field{"value", value, JsonValue(*s.value, s.word)},
                        Field{"result", result, json}});
    };
    SessionLink link(*o.session);
    const bus::ApplyResult applied =
        RunInPlace(bus::ApplyWithReadBack(link, c.settings.station, plan, {}));
    for (const bus::FrameApplied& f : applied.frames)
        for (const auto& [reg, verdict] : f.verdicts) {
            done.insert(reg);
            if (verdict.verdict == ReadBack::Confirmed) {
                report(reg, "written", "written");
            } else {
                differs = true;
                report(reg, "differs: the module holds " + std::to_string(verdict.read), "differs");
            }
        }
    if (!applied.complete) {
        // Stopped half-way: what was written stands, the rest is listed, and a second run
        // writes only what still differs.
        const std::size_t i = applied.frames.back().index;
        for (std::size_t j = i; j < plan.size(); ++j)
            for (std::size_t k = 0; k < plan[j].values.size(); ++k)
                report(static_cast<std::uint16_t>(plan[j].start + k),
                       j == i ? "not confirmed" : "not written",
                       j == i ? "not confirmed" : "not written");
        c.out.header({"key", "value", "result"});
        c.out.table(rows, {JsonOnly("complete", false)}, "values");
        c.env.err << "kv52ctl: apply stopped after " << done.size() << " of "
                  << (values.size() + line.size())
                  << " value(s) to write; run it again to finish\n";
        return o.session->fail(applied.failure);
    }

    if (!rows.empty() && !c.settings.json) c.out.header({"key", "value", "result"});
    c.out.table(rows, {JsonOnly("complete", !differs)}, "values");
    if (plan.empty())
        c.env.err << "kv52ctl: the module holds the profile already; nothing written\n";

    if (restart) {
        SayCommandValue(c.env, c.settings, regs::kRestart);
        r = o.session->module().command(regs::kRestart, c.settings.commands.restart);
        if (r.outcome != Outcome::Ok) return o.session->fail(r);
    }
    if (!line.empty() && !linePlan.empty()) {
        c.env.err << "kv52ctl: " << (restart ? "after the restart" : "once the module restarts")
                  << " reach it with " << Line(held, line) << "\n";
    }
    return differs ? kExitDifferent : kExitOk;
}

}  // namespace kv52::cli
