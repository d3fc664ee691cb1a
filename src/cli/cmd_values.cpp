// get, set, dump and watch: the module's values by name.
#include <cmath>
#include <fstream>

#include "cli/commands.h"
#include "serial/line_tables.h"

namespace kv52::cli {

namespace {

// Which channels a per-channel command addresses: a 0-based index, or all.
struct Channels {
    bool all = false;
    int index = 0;
};

// Nothing is returned for a value of the whole module, so callers can tell three cases apart: no
// channels at all, all of them, or one index. A channel value never defaults to a channel; leaving
// out both options is an error, which for set keeps a forgotten --ch from writing somewhere
// unintended.
std::optional<Channels> ReadChannels(const Args& a, const ValueDef& v) {
    const bool all = a.has("--all");
    const auto ch = a.get("--ch");
    if (!v.perChannel) {
        if (all || ch)
            throw UsageError{std::string(v.name) +
                             " belongs to the whole module: no --ch or --all"};
        return std::nullopt;
    }
    if (all && ch) throw UsageError{"give either --ch N or --all, not both"};
    if (!all && !ch)
        throw UsageError{std::string(v.name) + " is a channel value: give --ch 1-32 or --all"};
    Channels c;
    c.all = all;
    // Users count channels from 1, the code from 0: --ch 1 becomes index 0 and --ch 32 becomes 31.
    // Output adds the 1 back.
    if (ch) c.index = static_cast<int>(ParseInt(*ch, "--ch", 1, regs::kChannels)) - 1;
    return c;
}

// The value of the module, of one channel or of all 32, as get and watch address it.
Reply ReadSelected(Module& m, const ValueDef& v, const std::optional<Channels>& ch,
                   std::vector<std::uint16_t>& words) {
    if (ch && ch->all) return m.readAllChannels(v, words);
    // Module::read stores into an existing word and only on success, so one is made first. After a
    // failed read it still holds 0, which is why callers look at the outcome before using words.
    words.assign(1, 0);
    return m.read(v, ch ? ch->index : 0, words[0]);
}

// The reference points at FindValue's own entry, not at a copy. The list of names is put together
// only when the argument is missing.
const ValueDef& NeedValue(const Args& a, std::size_t at) {
    if (a.positional.size() <= at)
        throw UsageError{"name a value: " + [] {
            std::string names;
            for (const auto& v : AllValues())
                names += (names.empty() ? "" : ", ") + std::string(v.name);
            return names;
        }()};
    const ValueDef* v = FindValue(a.positional[at]);
    if (!v) throw UsageError{"unknown value \"" + a.positional[at] + "\" (see kv52ctl --help)"};
    return *v;
}

}  // namespace

// Every check of the command line comes before Open, so a mistyped name or channel is reported
// without opening the port. RunSet and RunWatch keep the same order.
int RunGet(Context& c) {
    const Args& a = c.args;
    const ValueDef& v = NeedValue(a, 0);
    NeedPositionals(a, 1);
    const auto ch = ReadChannels(a, v);
    Opened o = Open(c.env, a, c.settings);
    if (!o.session) return o.code;
    std::vector<std::uint16_t> words;
    const Reply r = ReadSelected(o.session->module(), v, ch, words);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    if (ch && ch->all) {
        std::vector<Record> rows;
        for (std::size_t i = 0; i < words.size(); ++i)
            rows.push_back({Field{"ch", "CH" + std::to_string(i + 1), i + 1},
                            ShownField("value", v, words[i]), JsonOnly("raw", words[i])});
        c.out.table(rows, {JsonOnly("name", v.name)}, "channels");
        return kExitOk;
    }
    Record r1 = {JsonOnly("name", v.name)};
    if (ch) r1.push_back(JsonOnly("ch", ch->index + 1));
    r1.push_back(ShownField("value", v, words[0]));
    r1.push_back(JsonOnly("raw", words[0]));
    c.out.record(r1);
    return kExitOk;
}

int RunSet(Context& c) {
    const Args& a = c.args;
    const ValueDef& v = NeedValue(a, 0);
    if (a.positional.size() < 2) throw UsageError{"set " + std::string(v.name) + " needs a VALUE"};
    NeedPositionals(a, 2);
    if (!v.writable) throw UsageError{std::string(v.name) + " is read only"};
    const auto ch = ReadChannels(a, v);
    // The text is turned into a register word before the port is opened, so a value that cannot be
    // encoded ends here with nothing sent.
    const Encoded e = EncodeValue(v, a.positional[1]);
    if (e.status != Encoded::Ok) return RangeOrUsage(c.env, e);
    // --force skips only this refusal; a value that failed to encode above cannot be forced
    // through.
    if (const std::string why = UnreachableReason(v, e.word); !why.empty() && !a.has("--force")) {
        c.env.err << "kv52ctl: refused " << why
                  << "; add --force to write it anyway; nothing was sent\n";
        return kExitRange;
    }
    Opened o = Open(c.env, a, c.settings);
    if (!o.session) return o.code;
    // A module value has no channel, so it passes index 0. Writing all channels may take several
    // frames and stops at the first failure, so channels already written keep the new word.
    const Reply r = !ch       ? o.session->module().write(v, 0, e.word)
                    : ch->all ? o.session->module().writeAllChannels(v, e.word)
                              : o.session->module().write(v, ch->index, e.word);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    o.session->noteBroadcast(r);
    // This comes after the write has succeeded, so it only warns and the exit code stays Ok. The
    // word is an index, which is turned into a rate first and then looked up among the rates the
    // serial line has a code for; a negative code means there is none.
    if (v.reg == regs::kBaudIndex && BaudToCode(regs::BtIndexToRate(e.word)) < 0)
        c.env.err << "kv52ctl: warning: this tool's serial line has no "
                  << regs::BtIndexToRate(e.word)
                  << " bit/s; once the module restarts, only reset-comm (within 2 s after "
                     "power-up) brings it back to 9600\n";
    c.out.record({Field{"ok", "ok", true}});
    return kExitOk;
}

int RunDump(Context& c) {
    NeedPositionals(c.args, 0);
    if (c.args.has("--csv") && c.settings.json) throw UsageError{"choose --json or --csv"};
    Opened o = Open(c.env, c.args, c.settings);
    if (!o.session) return o.code;
    Module& m = o.session->module();
    Sheet sheet;
    // station .. parity are one contiguous block of registers.
    std::vector<std::uint16_t> block;
    const auto first = regs::kStation;
    // Both ends are included, hence the 1: if parity were three registers after station, four
    // would be read. Below, a value's place in the block is its register minus first, so every
    // module value must lie between these two.
    const auto count = static_cast<std::uint16_t>(regs::kParityIndex - regs::kStation + 1);
    Reply r = m.readBlock(first, count, block);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    for (const auto& v : AllValues())
        if (!v.perChannel)
            sheet.module.push_back(
                {std::string(v.name), CellOf(v, block[static_cast<std::size_t>(v.reg - first)])});
    // Each channel value becomes one column. The sheet is printed only after the last column is
    // read, so a failure on the way prints no partial sheet.
    for (const auto& v : AllValues()) {
        if (!v.perChannel) continue;
        std::vector<std::uint16_t> words;
        r = m.readAllChannels(v, words);
        if (r.outcome != Outcome::Ok) return o.session->fail(r);
        Sheet::Column column{std::string(v.name), {}};
        for (const auto w : words) column.cells.push_back(CellOf(v, w));
        sheet.channels.push_back(std::move(column));
    }
    c.out.sheet(sheet);
    return kExitOk;
}

int RunWatch(Context& c) {
    const Args& a = c.args;
    CliEnv& env = c.env;
    const ValueDef& v = NeedValue(a, 0);
    NeedPositionals(a, 1);
    const auto ch = ReadChannels(a, v);
    const auto iv = a.get("--interval");
    if (!iv) throw UsageError{"watch needs --interval S (seconds, e.g. 1 or 0.5)"};
    const auto secs = regs::ParseDecimal(*iv);
    if (!secs || *secs < 0.01 || *secs > 86400)
        throw UsageError{"--interval must be 0.01 ... 86400 seconds"};
    // Rounded to whole milliseconds: 0.5 gives 500. The upper limit of 86400 s gives 86,400,000,
    // which fits the signed 32-bit differences used for the waiting below.
    const auto intervalMs = static_cast<std::uint32_t>(std::lround(*secs * 1000));
    // Zero stands for no limit. It cannot come from the user, since --count starts at 1.
    const long count = a.has("--count") ? ParseInt(*a.get("--count"), "--count", 1, 1000000000) : 0;
    std::ofstream file;
    const std::string csvName = a.get("--csv").value_or("");
    // A log the device refuses (full, gone) ends the watch with a message: rows that were
    // never written must not look like a whole log.
    const auto csvFailed = [&] {
        // A full device may show in the stream's state only once buffered text is pushed out, so
        // each call follows a flush.
        if (file) return false;
        env.err << "kv52ctl: writing " << csvName
                << " failed (device full or gone); the log ends before this row\n";
        return true;
    };
    if (const auto name = a.get("--csv")) {
        if (name->empty()) throw UsageError{"--csv needs a FILE for watch"};
        // The log is opened before the port, so a bad path is reported before the module is
        // contacted. An existing file is emptied here, even if opening the port then fails.
        file.open(*name, std::ios::out | std::ios::trunc);
        if (!file) {
            env.err << "kv52ctl: cannot write " << *name << "\n";
            return kExitFailure;
        }
    }
    Opened o = Open(env, a, c.settings);
    if (!o.session) return o.code;

    // Time takes the first place, so the word at index i belongs to columns[i + 1] when the rows
    // are built.
    std::vector<std::string> columns = {"time"};
    if (ch && ch->all)
        for (int i = 1; i <= regs::kChannels; ++i) columns.push_back("CH" + std::to_string(i));
    else
        columns.push_back(ch ? "CH" + std::to_string(ch->index + 1) : std::string(v.name));
    OutputWriter csv(file, Format::Csv);
    if (file.is_open()) {
        csv.header(columns);
        csv.flush();
        if (csvFailed()) return kExitFailure;
    }
    c.out.header(columns);
    c.out.flush();

    int last = kExitOk;
    std::uint32_t next = env.ticks.GetTickCount();
    for (long row = 0; count == 0 || row < count; ++row) {
        if (env.interrupted()) break;
        std::vector<std::uint16_t> words;
        const Reply r = ReadSelected(o.session->module(), v, ch, words);
        const std::string when = env.timestamp();
        // A failed reading adds no row but still counts towards --count, and the watch goes on
        // unless the port itself failed. The exit code is that of the latest reading, so a later
        // success clears an earlier failure.
        if (r.outcome != Outcome::Ok) {
            last = o.session->fail(r);
            if (r.outcome == Outcome::PortError) return last;
        } else {
            last = kExitOk;
            Field values{"values", {}, {}};
            for (std::size_t i = 0; i < words.size(); ++i)
                values.members.push_back(ShownField(columns[i + 1], v, words[i]));
            const Record line = {Field{"time", when, when}, JsonOnly("name", v.name),
                                 std::move(values)};
            c.out.record(line);
            c.out.flush();
            if (file.is_open()) {
                csv.record(line);
                csv.flush();
                if (csvFailed()) return kExitFailure;
            }
        }
        // Leaving here rather than at the loop's own test saves waiting a whole interval after the
        // last row.
        if (count != 0 && row + 1 >= count) break;
        // Rows keep their rhythm: the next is due one interval after the last was due.
        next += intervalMs;
        while (!env.interrupted()) {
            const std::uint32_t now = env.ticks.GetTickCount();
            // The tick counter wraps at 32 bits; subtracting unsigned and reading the result as
            // signed still works across the wrap. With next at 5 and now at 4294967290, left is
            // 11.
            const auto left = static_cast<std::int32_t>(next - now);
            if (left <= 0) break;
            // Sleeping at most 50 ms at a time lets an interrupt end a long interval quickly.
            env.sleeper.sleepMs(static_cast<std::uint32_t>(std::min(left, 50)));
        }
        // Being late by up to one interval keeps the schedule, so the next rows catch up. With
        // 1000 ms and a row due at 5000, arriving at 5800 leaves it alone, while arriving at 6500
        // moves the due time to 6500 and avoids a burst of overdue rows.
        if (static_cast<std::int32_t>(env.ticks.GetTickCount() - next) >
            static_cast<std::int32_t>(intervalMs))
            next = env.ticks.GetTickCount();  // a slow reading: start the rhythm again
    }
    return last;
}

}  // namespace kv52::cli
