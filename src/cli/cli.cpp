#include "cli/cli.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "cli/line.h"
#include "cli/module.h"
#include "cli/transaction.h"
#include "cli/values.h"
#include "codec/codec.h"
#include "device/register_map.h"
#include "serial/line_tables.h"

namespace kv52::cli {

namespace {

const char* const kCommands[] = {"ports",      "get",  "set",   "dump", "restart",
                                 "reset-comm", "scan", "watch", "raw"};
// Options that take a value; --csv takes one only for watch (dump --csv is a format switch).
const char* const kValued[] = {"--port",    "--baud",    "--parity",   "--stop",
                               "--station", "--timeout", "--retries",  "--ch",
                               "--ports",   "--bauds",   "--interval", "--count"};
const char* const kFlags[] = {"--verbose", "--json", "--all", "--help", "--csv"};
// The number a port given by its path gets; above the COM numbers people use.
constexpr int kPathPort = 1000;
constexpr const char* kDefaultScanBauds =
    "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200";

struct UsageError {
    std::string message;
};

struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> opts;  // option -> value ("" for flags)
    bool has(const std::string& o) const { return opts.count(o) != 0; }
    std::optional<std::string> get(const std::string& o) const {
        const auto it = opts.find(o);
        if (it == opts.end()) return std::nullopt;
        return it->second;
    }
};

template <std::size_t N>
bool In(const char* const (&list)[N], std::string_view s) {
    return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

Args Parse(const std::vector<std::string>& args) {
    Args a;
    for (const auto& t : args)
        if (In(kCommands, t)) {
            a.command = t;
            break;
        }
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string t = args[i];
        if (t == "-h") t = "--help";
        const bool isOption = t.size() > 2 && t.rfind("--", 0) == 0;
        const bool negativeNumber = t.size() > 1 && t[0] == '-' &&
                                    (std::isdigit(static_cast<unsigned char>(t[1])) || t[1] == '.');
        if (!isOption) {
            if (t.size() > 1 && t[0] == '-' && !negativeNumber)
                throw UsageError{"unknown option " + t};
            if (t == a.command && a.positional.empty() && !a.has("#command")) {
                a.opts["#command"] = "";
                continue;
            }
            a.positional.push_back(t);
            continue;
        }
        std::string name = t;
        std::optional<std::string> value;
        if (const auto eq = t.find('='); eq != std::string::npos) {
            name = t.substr(0, eq);
            value = t.substr(eq + 1);
        }
        const bool valued = In(kValued, name) || (name == "--csv" && a.command == "watch");
        if (!valued && !In(kFlags, name)) throw UsageError{"unknown option " + name};
        if (valued && !value) {
            if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
            value = args[++i];
        }
        if (!valued && value) throw UsageError{name + " takes no value"};
        a.opts[name] = value.value_or("");
    }
    a.opts.erase("#command");
    // Options that belong to one command only; the others are global.
    static const std::map<std::string, std::vector<std::string>> kOwnOptions = {
        {"--ch", {"get", "set", "watch"}},
        {"--all", {"get", "set", "watch"}},
        {"--csv", {"dump", "watch"}},
        {"--ports", {"scan"}},
        {"--bauds", {"scan"}},
        {"--interval", {"watch"}},
        {"--count", {"watch"}},
    };
    for (const auto& [option, commands] : kOwnOptions)
        if (a.has(option) && !a.command.empty() &&
            std::find(commands.begin(), commands.end(), a.command) == commands.end())
            throw UsageError{option + " does not go with " + a.command};
    return a;
}

long ParseInt(const std::string& text, const std::string& what, long lo, long hi) {
    const auto d = regs::ParseDecimal(text);
    if (!d || *d != std::floor(*d) || *d < static_cast<double>(lo) || *d > static_cast<double>(hi))
        throw UsageError{what + " must be a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not \"" + text + "\""};
    return static_cast<long>(*d);
}

struct Settings {
    LineSettings line;
    std::uint8_t station = 1;
    EngineOptions engine;
    bool verbose = false;
    bool json = false;
};

Settings ReadSettings(const Args& a) {
    Settings s;
    if (const auto v = a.get("--baud")) {
        s.line.baud = ParseInt(*v, "--baud", 1, 4000000);
        BuildLineTables();
        if (BaudToCode(static_cast<std::int32_t>(s.line.baud)) < 0)
            throw UsageError{"the serial line cannot run at " + *v +
                             " bit/s (rates: 1200 ... 115200, 230400, 460800, 921600)"};
    }
    if (const auto v = a.get("--parity")) {
        if (*v == "none")
            s.line.parity = Parity::None;
        else if (*v == "odd")
            s.line.parity = Parity::Odd;
        else if (*v == "even")
            s.line.parity = Parity::Even;
        else
            throw UsageError{"--parity must be none, odd or even"};
    }
    if (const auto v = a.get("--stop")) {
        if (*v != "1" && *v != "2") throw UsageError{"--stop must be 1 or 2"};
        s.line.stopBits = *v == "2" ? 2 : 1;
    }
    if (const auto v = a.get("--station"))
        s.station = static_cast<std::uint8_t>(ParseInt(*v, "--station", 0, 255));
    if (const auto v = a.get("--timeout"))
        s.engine.timeoutMs = static_cast<std::uint32_t>(ParseInt(*v, "--timeout", 1, 600000));
    if (const auto v = a.get("--retries"))
        s.engine.retries = static_cast<int>(ParseInt(*v, "--retries", 0, 100));
    s.engine.baud = s.line.baud;
    s.verbose = a.has("--verbose");
    s.json = a.has("--json");
    return s;
}

// Which channels a per-channel command addresses: a 0-based index, or all.
struct Channels {
    bool all = false;
    int index = 0;
};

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
    if (ch) c.index = static_cast<int>(ParseInt(*ch, "--ch", 1, regs::kChannels)) - 1;
    return c;
}

// The value of the module, of one channel or of all 32, as get and watch address it.
Reply ReadSelected(Module& m, const ValueDef& v, const std::optional<Channels>& ch,
                   std::vector<std::uint16_t>& words) {
    if (ch && ch->all) return m.readAllChannels(v, words);
    words.assign(1, 0);
    return m.read(v, ch ? ch->index : 0, words[0]);
}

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

void NeedPositionals(const Args& a, std::size_t n) {
    if (a.positional.size() > n)
        throw UsageError{"unexpected argument \"" + a.positional[n] + "\""};
}

// --verbose: every frame with the wall-clock time, on stderr.
TraceFn VerboseTrace(CliEnv& env) {
    return [&env](TraceKind k, const Bytes& b) {
        static const char* const kTag[] = {"TX", "RX", "ignored", "flushed"};
        env.err << "[" << env.timestamp() << "] " << kTag[static_cast<int>(k)] << " "
                << codec::GetHEXString(b) << "\n";
    };
}

// Everything a command needs once the port is open.
class Session {
  public:
    Session(CliEnv& env, const Settings& s, std::unique_ptr<ISerialLib> lib, int port,
            std::string name)
        : m_env(env),
          m_settings(s),
          m_lib(std::move(lib)),
          m_port(port),
          m_name(std::move(name)),
          m_engine(*m_lib, env.ticks, env.sleeper, port, s.engine),
          m_module(m_engine, s.station) {
        if (s.verbose) m_engine.setTrace(VerboseTrace(env));
    }
    ~Session() { m_lib->sio_close(m_port); }

    Module& module() { return m_module; }
    Transactor& engine() { return m_engine; }

    // Exit code of a failed exchange, with its words on stderr.
    int fail(const Reply& r) const {
        std::ostream& e = m_env.err;
        switch (r.outcome) {
            case Outcome::Ok:
                return kExitOk;
            case Outcome::NoReply:
                e << "kv52ctl: no reply from station " << int(m_settings.station) << " on "
                  << m_name << " at " << m_settings.line.baud << " bit/s (" << r.detail << ", "
                  << r.attempts
                  << " attempt(s)); check the wiring, the station, the rate, parity and stop "
                     "bits\n";
                return kExitNoReply;
            case Outcome::Exception:
                e << "kv52ctl: the module refused the request: " << r.detail << " (exception "
                  << codec::GetHEXString({static_cast<std::uint8_t>(r.exceptionCode)}) << ")\n";
                return kExitException;
            case Outcome::BadReply:
                e << "kv52ctl: bad reply from " << m_name << ": " << r.detail << "\n";
                return kExitBadReply;
            case Outcome::PortError:
                e << "kv52ctl: " << m_name << ": " << r.detail << "\n";
                return kExitPort;
        }
        return kExitFailure;
    }
    void noteBroadcast(const Reply& r) const {
        if (r.broadcast)
            m_env.err
                << "kv52ctl: sent to every module (station 0); none answers a broadcast write\n";
    }

  private:
    CliEnv& m_env;
    Settings m_settings;
    std::unique_ptr<ISerialLib> m_lib;
    int m_port;
    std::string m_name;
    Transactor m_engine;
    Module m_module;
};

PortTable Table(CliEnv& env) {
    std::string error;
    PortTable t = env.portTable(&error);
    if (!error.empty()) throw UsageError{error};
    return t;
}

struct PortChoice {
    PortTable table;
    int number = 0;
    std::string name;
};

// --port: a COM number of the table ("3" or "COM3") or a device path, which joins the table.
PortChoice ChoosePort(CliEnv& env, const Args& a) {
    const auto v = a.get("--port");
    if (!v || v->empty())
        throw UsageError{
            "--port is required (a COM number from `kv52ctl ports`, or a device path)"};
    PortChoice c;
    if ((*v)[0] == '/') {
        // A path needs no look at the machine's devices (scanning /dev costs milliseconds).
        c.number = kPathPort;
        c.name = *v;
        c.table = PortTable({{c.number, *v}});
        return c;
    }
    const PortTable table = Table(env);
    std::string digits = *v;
    if (digits.size() > 3 && (digits.rfind("COM", 0) == 0 || digits.rfind("com", 0) == 0))
        digits = digits.substr(3);
    c.number = static_cast<int>(ParseInt(digits, "--port", 1, 9999));
    c.name = "COM" + std::to_string(c.number);
    if (const auto path = table.path(c.number)) c.name += " (" + *path + ")";
    c.table = table;
    return c;
}

struct Opened {
    std::unique_ptr<Session> session;
    int code = kExitOk;
};

Opened Open(CliEnv& env, const Args& a, const Settings& s) {
    Opened o;
    PortChoice c = ChoosePort(env, a);
    if (!c.table.path(c.number)) {
        env.err << "kv52ctl: " << c.name
                << " is not in the port table (see `kv52ctl ports`; KV52_PORTS=\"" << c.number
                << "=/dev/ttyUSB0\" adds one, or give --port a device path)\n";
        o.code = kExitPort;
        return o;
    }
    auto lib = env.makeLib(c.table);
    const OpenResult r = OpenLine(*lib, c.number, s.line, c.name);
    if (!r.ok) {
        env.err << "kv52ctl: " << r.message << "\n";
        o.code = kExitPort;
        return o;
    }
    o.session = std::make_unique<Session>(env, s, std::move(lib), c.number, c.name);
    return o;
}

int RangeOrUsage(CliEnv& env, const Encoded& e) {
    env.err << "kv52ctl: " << e.message << "; nothing was sent\n";
    return e.status == Encoded::NotANumber ? kExitUsage : kExitRange;
}

// --- commands ---

int CmdPorts(CliEnv& env, const Settings& s) {
    const PortTable table = Table(env);
    auto lib = env.makeLib(table);
    if (s.json) env.out << "[";
    bool first = true;
    for (const auto& [n, path] : table.entries()) {
        const int r = lib->sio_open(n);
        lib->sio_close(n);
        std::string status = r == SIO_OK                             ? "opens"
                             : r == SIO_BUSY                         ? "busy"
                             : r == SIO_NOPERM                       ? "no permission"
                             : r == SIO_NODEVICE || r == SIO_BADPORT ? "missing"
                                                                     : SioErrorText(r);
        if (s.json) {
            env.out << (first ? "" : ",") << "{\"port\":" << n << ",\"path\":" << JsonString(path)
                    << ",\"opens\":" << (r == SIO_OK ? "true" : "false")
                    << ",\"status\":" << JsonString(status) << "}";
        } else {
            env.out << "COM" << n << "\t" << path << "\t" << status << "\n";
        }
        first = false;
    }
    if (s.json) env.out << "]\n";
    if (table.entries().empty() && !s.json)
        env.err << "kv52ctl: no serial ports found; KV52_PORTS=\"1=/dev/ttyUSB0\" names one\n";
    return kExitOk;
}

void PrintChannelValues(CliEnv& env, const Settings& s, const ValueDef& v,
                        const std::vector<std::uint16_t>& words) {
    if (s.json) {
        env.out << "{\"name\":" << JsonString(v.name) << ",\"channels\":[";
        for (std::size_t i = 0; i < words.size(); ++i)
            env.out << (i ? "," : "") << "{\"ch\":" << i + 1
                    << ",\"value\":" << JsonValue(v, words[i]) << ",\"raw\":" << words[i] << "}";
        env.out << "]}\n";
        return;
    }
    for (std::size_t i = 0; i < words.size(); ++i)
        env.out << "CH" << i + 1 << "\t" << ShowValue(v, words[i]) << "\n";
}

int CmdGet(CliEnv& env, const Args& a, const Settings& s) {
    const ValueDef& v = NeedValue(a, 0);
    NeedPositionals(a, 1);
    const auto ch = ReadChannels(a, v);
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;
    std::vector<std::uint16_t> words;
    const Reply r = ReadSelected(o.session->module(), v, ch, words);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    if (ch && ch->all) {
        PrintChannelValues(env, s, v, words);
    } else if (s.json) {
        env.out << "{\"name\":" << JsonString(v.name)
                << (ch ? ",\"ch\":" + std::to_string(ch->index + 1) : std::string())
                << ",\"value\":" << JsonValue(v, words[0]) << ",\"raw\":" << words[0] << "}\n";
    } else {
        env.out << ShowValue(v, words[0]) << "\n";
    }
    return kExitOk;
}

int CmdSet(CliEnv& env, const Args& a, const Settings& s) {
    const ValueDef& v = NeedValue(a, 0);
    if (a.positional.size() < 2) throw UsageError{"set " + std::string(v.name) + " needs a VALUE"};
    NeedPositionals(a, 2);
    if (!v.writable) throw UsageError{std::string(v.name) + " is read only"};
    const auto ch = ReadChannels(a, v);
    const Encoded e = EncodeValue(v, a.positional[1]);
    if (e.status != Encoded::Ok) return RangeOrUsage(env, e);
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;
    const Reply r = !ch       ? o.session->module().write(v, 0, e.word)
                    : ch->all ? o.session->module().writeAllChannels(v, e.word)
                              : o.session->module().write(v, ch->index, e.word);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    o.session->noteBroadcast(r);
    if (v.reg == regs::kBaudIndex && BaudToCode(regs::BtIndexToRate(e.word)) < 0)
        env.err << "kv52ctl: warning: this tool's serial line has no "
                << regs::BtIndexToRate(e.word)
                << " bit/s; once the module restarts, only reset-comm (within 2 s after power-up) "
                   "brings it back to 9600\n";
    env.out << (s.json ? "{\"ok\":true}" : "ok") << "\n";
    return kExitOk;
}

int CmdCommand(CliEnv& env, const Args& a, const Settings& s, std::uint16_t reg,
               std::uint16_t value, const char* done) {
    NeedPositionals(a, 0);
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;
    const Reply r = o.session->module().command(reg, value);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    o.session->noteBroadcast(r);
    env.out << (s.json ? std::string("{\"ok\":true}") : std::string(done)) << "\n";
    return kExitOk;
}

// The module-wide values in register order, then the per-channel ones.
struct DumpData {
    std::vector<std::pair<const ValueDef*, std::uint16_t>> module;
    std::vector<std::pair<const ValueDef*, std::vector<std::uint16_t>>> channels;
};

int CmdDump(CliEnv& env, const Args& a, const Settings& s) {
    NeedPositionals(a, 0);
    const bool csv = a.has("--csv");
    if (csv && s.json) throw UsageError{"choose --json or --csv"};
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;
    Module& m = o.session->module();
    DumpData d;
    // station .. parity are one contiguous block of registers.
    std::vector<std::uint16_t> block;
    const auto first = regs::kStation;
    const auto count = static_cast<std::uint16_t>(regs::kParityIndex - regs::kStation + 1);
    Reply r = m.readBlock(first, count, block);
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    for (const auto& v : AllValues())
        if (!v.perChannel) d.module.push_back({&v, block[static_cast<std::size_t>(v.reg - first)]});
    for (const auto& v : AllValues()) {
        if (!v.perChannel) continue;
        std::vector<std::uint16_t> words;
        r = m.readAllChannels(v, words);
        if (r.outcome != Outcome::Ok) return o.session->fail(r);
        d.channels.push_back({&v, std::move(words)});
    }
    std::ostream& out = env.out;
    if (s.json) {
        out << "{\"module\":{";
        for (std::size_t i = 0; i < d.module.size(); ++i)
            out << (i ? "," : "") << JsonString(d.module[i].first->name) << ":"
                << JsonValue(*d.module[i].first, d.module[i].second);
        out << "},\"channels\":[";
        for (int ch = 0; ch < regs::kChannels; ++ch) {
            out << (ch ? "," : "") << "{\"ch\":" << ch + 1;
            for (const auto& [v, words] : d.channels)
                out << "," << JsonString(v->name) << ":"
                    << JsonValue(*v, words[static_cast<std::size_t>(ch)]);
            out << "}";
        }
        out << "]}\n";
    } else if (csv) {
        out << "name,ch,value,raw\n";
        for (const auto& [v, w] : d.module)
            out << v->name << ",," << ShowValue(*v, w) << "," << w << "\n";
        for (const auto& [v, words] : d.channels)
            for (int ch = 0; ch < regs::kChannels; ++ch)
                out << v->name << "," << ch + 1 << ","
                    << ShowValue(*v, words[static_cast<std::size_t>(ch)]) << ","
                    << words[static_cast<std::size_t>(ch)] << "\n";
    } else {
        for (const auto& [v, w] : d.module) {
            std::string name(v->name);
            name.resize(12, ' ');
            out << name << ShowValue(*v, w) << "\n";
        }
        out << "\nCH";
        for (const auto& [v, words] : d.channels) out << "\t" << v->name;
        out << "\n";
        for (int ch = 0; ch < regs::kChannels; ++ch) {
            out << ch + 1;
            for (const auto& [v, words] : d.channels)
                out << "\t" << ShowValue(*v, words[static_cast<std::size_t>(ch)]);
            out << "\n";
        }
    }
    return kExitOk;
}

std::pair<int, int> ParseRange(const std::string& text) {
    const auto dash = text.find('-');
    if (dash == std::string::npos) {
        const int n = static_cast<int>(ParseInt(text, "--ports", 1, 9999));
        return {n, n};
    }
    const int lo = static_cast<int>(ParseInt(text.substr(0, dash), "--ports", 1, 9999));
    const int hi = static_cast<int>(ParseInt(text.substr(dash + 1), "--ports", 1, 9999));
    if (lo > hi) throw UsageError{"--ports A-B needs A <= B"};
    return {lo, hi};
}

int CmdScan(CliEnv& env, const Args& a, Settings s) {
    NeedPositionals(a, 0);
    const auto [lo, hi] = ParseRange(a.get("--ports").value_or("1-16"));
    std::vector<long> bauds;
    {
        const std::string list = a.get("--bauds").value_or(kDefaultScanBauds);
        std::stringstream ss(list);
        std::string item;
        while (std::getline(ss, item, ',')) bauds.push_back(ParseInt(item, "--bauds", 1, 4000000));
        if (bauds.empty()) throw UsageError{"--bauds needs a list such as 9600,19200"};
    }
    if (!a.has("--retries")) s.engine.retries = 0;
    const PortTable table = Table(env);
    BuildLineTables();
    const Bytes probe = {s.station,
                         0x03,
                         static_cast<std::uint8_t>(regs::kStation >> 8),
                         static_cast<std::uint8_t>(regs::kStation & 0xFF),
                         0x00,
                         0x01};
    for (int port = lo; port <= hi; ++port) {
        const auto path = table.path(port);
        if (!path) continue;  // no device behind this number
        const std::string name = "COM" + std::to_string(port) + " (" + *path + ")";
        auto lib = env.makeLib(table);
        for (const long baud : bauds) {
            if (BaudToCode(static_cast<std::int32_t>(baud)) < 0) {
                env.err << name << " " << baud << ": the serial line has no such rate, skipped\n";
                continue;
            }
            LineSettings line = s.line;
            line.baud = baud;
            const OpenResult opened = OpenLine(*lib, port, line, name);
            if (!opened.ok) {
                env.err << opened.message << ", skipped\n";
                break;
            }
            EngineOptions eo = s.engine;
            eo.baud = baud;
            Transactor t(*lib, env.ticks, env.sleeper, port, eo);
            if (s.verbose) t.setTrace(VerboseTrace(env));
            const Reply r = t.transact(probe);
            lib->sio_close(port);
            const bool found = r.outcome == Outcome::Ok || r.outcome == Outcome::Exception;
            env.err << name << " " << baud << ": " << (found ? "reply" : r.detail) << "\n";
            if (!found) continue;
            // The probe reads the station register: its value is the module's address even when
            // the probe went to station 0.
            const int station =
                r.outcome == Outcome::Ok ? (r.frame[3] << 8 | r.frame[4]) : r.frame[0];
            if (s.json)
                env.out << "{\"port\":" << port << ",\"path\":" << JsonString(*path)
                        << ",\"baud\":" << baud << ",\"station\":" << station << "}\n";
            else
                env.out << "COM" << port << "\t" << *path << "\t" << baud << "\tstation " << station
                        << "\n";
            return kExitOk;
        }
    }
    env.err << "kv52ctl: no module answered on COM" << lo << " ... COM" << hi << "\n";
    return kExitNoReply;
}

int CmdWatch(CliEnv& env, const Args& a, const Settings& s) {
    const ValueDef& v = NeedValue(a, 0);
    NeedPositionals(a, 1);
    const auto ch = ReadChannels(a, v);
    const auto iv = a.get("--interval");
    if (!iv) throw UsageError{"watch needs --interval S (seconds, e.g. 1 or 0.5)"};
    const auto secs = regs::ParseDecimal(*iv);
    if (!secs || *secs < 0.01 || *secs > 86400)
        throw UsageError{"--interval must be 0.01 ... 86400 seconds"};
    const auto intervalMs = static_cast<std::uint32_t>(std::lround(*secs * 1000));
    const long count = a.has("--count") ? ParseInt(*a.get("--count"), "--count", 1, 1000000000) : 0;
    std::ofstream csv;
    if (const auto file = a.get("--csv")) {
        if (file->empty()) throw UsageError{"--csv needs a FILE for watch"};
        csv.open(*file, std::ios::out | std::ios::trunc);
        if (!csv) {
            env.err << "kv52ctl: cannot write " << *file << "\n";
            return kExitFailure;
        }
    }
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;

    std::vector<std::string> columns;
    if (ch && ch->all)
        for (int i = 1; i <= regs::kChannels; ++i) columns.push_back("CH" + std::to_string(i));
    else
        columns.push_back(ch ? "CH" + std::to_string(ch->index + 1) : std::string(v.name));
    auto header = [&](const char* sep) {
        std::string h = "time";
        for (const auto& c : columns) h += sep + c;
        return h;
    };
    if (csv.is_open()) csv << header(",") << "\n" << std::flush;
    if (!s.json) env.out << header("\t") << "\n" << std::flush;

    int last = kExitOk;
    std::uint32_t next = env.ticks.GetTickCount();
    for (long row = 0; count == 0 || row < count; ++row) {
        if (env.interrupted()) break;
        std::vector<std::uint16_t> words;
        const Reply r = ReadSelected(o.session->module(), v, ch, words);
        const std::string when = env.timestamp();
        if (r.outcome != Outcome::Ok) {
            last = o.session->fail(r);
            if (r.outcome == Outcome::PortError) return last;
        } else {
            last = kExitOk;
            std::string line = when, csvLine = when;
            for (const auto w : words) {
                line += "\t" + ShowValue(v, w);
                csvLine += "," + ShowValue(v, w);
            }
            if (s.json) {
                env.out << "{\"time\":" << JsonString(when) << ",\"name\":" << JsonString(v.name)
                        << ",\"values\":{";
                for (std::size_t i = 0; i < words.size(); ++i)
                    env.out << (i ? "," : "") << JsonString(columns[i]) << ":"
                            << JsonValue(v, words[i]);
                env.out << "}}\n";
            } else {
                env.out << line << "\n";
            }
            env.out << std::flush;
            if (csv.is_open()) csv << csvLine << "\n" << std::flush;
        }
        if (count != 0 && row + 1 >= count) break;
        // Rows keep their rhythm: the next is due one interval after the last was due.
        next += intervalMs;
        while (!env.interrupted()) {
            const std::uint32_t now = env.ticks.GetTickCount();
            const auto left = static_cast<std::int32_t>(next - now);
            if (left <= 0) break;
            env.sleeper.sleepMs(static_cast<std::uint32_t>(std::min(left, 50)));
        }
        if (static_cast<std::int32_t>(env.ticks.GetTickCount() - next) >
            static_cast<std::int32_t>(intervalMs))
            next = env.ticks.GetTickCount();  // a slow reading: start the rhythm again
    }
    return last;
}

int CmdRaw(CliEnv& env, const Args& a, const Settings& s) {
    if (a.positional.empty())
        throw UsageError{"raw needs the request as hex tokens, e.g. raw \"01 03 00 1E 00 01\""};
    std::string text;
    for (const auto& p : a.positional) text += (text.empty() ? "" : " ") + p;
    const auto payload = codec::ParseHexText(text, " ");
    if (!payload || payload->size() < 2)
        throw UsageError{
            "raw takes hex byte tokens separated by single spaces (station, function, data; no "
            "CRC), not \"" +
            text + "\""};
    Opened o = Open(env, a, s);
    if (!o.session) return o.code;
    const Reply r = o.session->engine().transact(*payload);
    if (!r.frame.empty()) {
        if (s.json)
            env.out << "{\"request\":"
                    << JsonString(codec::GetHEXString(codec::AppendCRC(*payload)))
                    << ",\"reply\":" << JsonString(codec::GetHEXString(r.frame)) << "}\n";
        else
            env.out << codec::GetHEXString(r.frame) << "\n";
    }
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    o.session->noteBroadcast(r);
    return kExitOk;
}

}  // namespace

std::string UsageText() {
    std::string t =
        "usage: kv52ctl [options] COMMAND [args]\n"
        "\n"
        "Talks to a KV52 32-channel temperature module (Modbus RTU) on a serial port.\n"
        "\n"
        "options:\n"
        "  --port P          COM number from `kv52ctl ports` (3 or COM3), or a device path\n"
        "  --baud RATE       line rate in bit/s (default 9600)\n"
        "  --parity none|odd|even   (default none)\n"
        "  --stop 1|2        stop bits (default 1)\n"
        "  --station 0-255   module address (default 1; 0 reaches every module)\n"
        "  --timeout MS      wait for a reply this long (default 500)\n"
        "  --retries N       further attempts after no reply or a bad reply (default 1)\n"
        "  --verbose         every frame in and out, in hex with a timestamp, on stderr\n"
        "  --json            machine-readable output\n"
        "\n"
        "commands:\n"
        "  ports                           COM numbers, device paths, whether each opens\n"
        "  get NAME [--ch N | --all]       read a value\n"
        "  set NAME VALUE [--ch N | --all] write a value (--all: all 32 channels)\n"
        "  dump [--json | --csv]           every value of the module and of all channels\n"
        "  restart                         restart the module\n"
        "  reset-comm                      reset station and line to 1, 9600 8N1\n"
        "                                  (the module takes it within 2 s after power-up)\n"
        "  scan [--ports A-B] [--bauds LIST]  find the port and rate a module answers at\n"
        "  watch NAME [--ch N | --all] --interval S [--csv FILE] [--count N]\n"
        "                                  read periodically until interrupted (Ctrl-C)\n"
        "  raw \"HEX TOKENS\"                send a request (CRC appended), print the reply\n"
        "\n"
        "values:\n";
    for (const auto& v : AllValues()) {
        std::string name(v.name);
        name.resize(13, ' ');
        t += "  " + name + (v.perChannel ? "channel  " : "module   ") + std::string(v.help) + "\n";
    }
    t += "\n"
         "exit codes: 0 ok, 1 other failure, 2 usage, 3 port cannot be opened, 4 no reply,\n"
         "            5 exception reply, 6 value out of range (nothing sent), 7 bad reply "
         "(CRC/echo)\n"
         "\n"
         "KV52_PORTS=\"1=/dev/ttyUSB0,2=/dev/pts/4\" sets the port table (a leading + adds to "
         "it).\n";
    return t;
}

int RunCli(const std::vector<std::string>& args, CliEnv& env) {
    try {
        const Args a = Parse(args);
        if (a.has("--help") || args.empty()) {
            (args.empty() ? env.err : env.out) << UsageText();
            return args.empty() ? kExitUsage : kExitOk;
        }
        if (a.command.empty()) throw UsageError{"no command given (see kv52ctl --help)"};
        const Settings s = ReadSettings(a);
        if (a.command == "ports") {
            NeedPositionals(a, 0);
            return CmdPorts(env, s);
        }
        if (a.command == "get") return CmdGet(env, a, s);
        if (a.command == "set") return CmdSet(env, a, s);
        if (a.command == "dump") return CmdDump(env, a, s);
        if (a.command == "restart")
            return CmdCommand(env, a, s, regs::kRestart, regs::kRestartValue, "ok");
        if (a.command == "reset-comm")
            return CmdCommand(env, a, s, regs::kCommReset, regs::kCommResetValue, "复位成功");
        if (a.command == "scan") return CmdScan(env, a, s);
        if (a.command == "watch") return CmdWatch(env, a, s);
        return CmdRaw(env, a, s);
    } catch (const UsageError& e) {
        env.err << "kv52ctl: " << e.message << "\n";
        return kExitUsage;
    }
}

}  // namespace kv52::cli
