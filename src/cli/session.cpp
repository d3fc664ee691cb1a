/*
 * Turns the global options into settings, finds and opens the serial or network port, and gives
 * failed exchanges their stderr words and exit codes. ReadSettings and ReadCommandValues fill
 * Settings; Open resolves --port against the port table, opens the line and hands back either a
 * Session or an exit code. Mistakes in the options are thrown as UsageError, while a port that
 * cannot be found or opened is reported on stderr and returned as a code. The Session owns the
 * serial library that its engine works on, and closes the port when it is destroyed.
 */
#include "cli/session.h"

#include <algorithm>

#include "bus/reach.h"
#include "codec/codec.h"
#include "serial/line_tables.h"
#include "serial/net_url.h"
#include "serial/port_choice.h"

namespace kv52::cli {

namespace {

// How kv52ctl points to its help when a COM number is not in the port table.
const PortHelp kPortHelp{"see `kv52ctl ports`; ", "--port a device path"};

// --port: a COM number of the table ("3" or "COM3") or a device path or URL, which joins the
// table. A malformed URL or number is a usage error.
PortChoice ChoosePort(CliEnv& env, const Args& a) {
    const auto v = a.get("--port");
    if (!v || v->empty())
        throw UsageError{
            "--port is required (a COM number from `kv52ctl ports`, or a device path)"};
    std::string port = *v;
    if (net::LooksLikeUrl(port)) {  // a network line
        std::string error;
        // Parsed here only to reject a malformed URL with the reason; the text itself is passed on
        // unchanged.
        if (!net::ParseNetUrl(port, &error)) throw UsageError{"--port: " + error};
    } else if (port[0] != '/' && port.rfind("\\\\", 0) != 0) {  // also \\.\COM12 on Windows
        // Brings every spelling of a number to one form, so "3", "03" and "COM3" all look up COM3.
        // Anything else that is neither a URL nor a device path fails in ParseInt as a bad --port.
        port = "COM" +
               std::to_string(ParseInt(std::string(WithoutComPrefix(port)), "--port", 1, 9999));
    }
    // Qualified because this function has the same name. The callback leaves its error string
    // alone, since Table reports an unreadable port table by throwing.
    return kv52::ChoosePort(
        port, [&](std::string*) { return Table(env); }, kPortHelp);
}

}  // namespace

// An option that is absent leaves the default in Settings untouched. The checks run in sequence
// and the first bad value throws, so their order decides which error the user sees.
Settings ReadSettings(const Args& a) {
    Settings s;
    if (const auto v = a.get("--baud")) {
        s.line.baud = ParseInt(*v, "--baud", 1, 4000000);
        // The tables are built before BaudToCode is asked. A number inside the accepted range can
        // still be a rate without a code, and is refused then.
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
        s.station = static_cast<std::uint8_t>(
            ParseInt(*v, "--station", regs::kBroadcastStation, regs::kStationMax));
    if (const auto v = a.get("--timeout"))
        s.engine.timeoutMs = static_cast<std::uint32_t>(ParseInt(*v, "--timeout", 1, 600000));
    if (const auto v = a.get("--retries"))
        s.engine.retries = static_cast<int>(ParseInt(*v, "--retries", 0, 100));
    // Copied only after baud, parity and stop bits are read, so that the engine works with the
    // same line as the port.
    s.engine.line = s.line;
    // The values alone cannot tell an explicit option from an equal default, and Open treats the
    // two differently on a network line.
    s.timeoutGiven = a.has("--timeout");
    s.baudGiven = a.has("--baud");
    s.verbose = a.has("--verbose");
    s.json = a.has("--json");
    return s;
}

void ReadCommandValues(const Args& a,
                       const std::function<std::optional<std::string>(const char*)>& environment,
                       Settings& s) {
    // One lookup for both values. The environment is asked only when the option is absent, so an
    // option given with bad text is an error and never falls back to the variable. `source`
    // follows the text so that the error names the place to correct.
    const auto read = [&](const char* option, const char* variable, std::uint16_t& value,
                          std::string& from) {
        std::optional<std::string> text = a.get(option);
        const char* source = option;
        if (!text && environment) {
            text = environment(variable);
            source = variable;
        }
        if (!text) return;
        const auto v = regs::ParseCommandValue(*text);
        if (!v) throw UsageError{regs::CommandValueError(source, *text)};
        // Value and origin are set together, after the text has parsed. With neither option nor
        // variable the built-in value stays and its origin stays empty.
        value = *v;
        from = source;
    };
    read("--restart-value", "KV52_RESTART_VALUE", s.commands.restart, s.restartFrom);
    read("--reset-value", "KV52_RESET_VALUE", s.commands.commReset, s.resetFrom);
}

void SayCommandValue(CliEnv& env, const Settings& s, std::uint16_t reg) {
    const regs::CommandValues defaults;
    // Any register other than kRestart is taken as communication reset, so callers pass only these
    // two.
    const bool restart = reg == regs::kRestart;
    const std::uint16_t value = restart ? s.commands.restart : s.commands.commReset;
    const std::uint16_t standard = restart ? defaults.restart : defaults.commReset;
    // Compares values, not origins: an explicit option that equals the default says nothing.
    if (value == standard) return;
    env.err << "kv52ctl: " << (restart ? "restart value " : "communication-reset value ")
            << regs::CommandValueText(value) << " from " << (restart ? s.restartFrom : s.resetFrom)
            << " (default " << regs::CommandValueText(standard) << ")\n";
}

TraceFn VerboseTrace(CliEnv& env) {
    return [&env](TraceKind k, const Bytes& b) {
        // Indexed by the numeric value of TraceKind, so the order must follow that enum, and a new
        // kind needs its tag here. The returned function holds env by reference, so env must
        // outlive the engine that uses it.
        static const char* const kTag[] = {"TX", "RX", "ignored", "flushed"};
        env.err << "[" << env.timestamp() << "] " << kTag[static_cast<int>(k)] << " "
                << codec::GetHEXString(b) << "\n";
    };
}

PortTable Table(CliEnv& env) {
    std::string error;
    PortTable t = env.portTable(&error);
    if (!error.empty()) throw UsageError{error};
    return t;
}

// Members are initialised in the order the class declares them: m_lib takes over the library
// before m_engine binds to *m_lib, and m_module needs m_engine. Reordering the declarations would
// bind the engine to a null library. The parameter `lib` is empty once moved.
Session::Session(CliEnv& env, const Settings& s, std::unique_ptr<ISerialLib> lib, int port,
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

int Session::fail(const Reply& r) const {
    std::ostream& e = m_env.err;
    switch (r.outcome) {
        case Outcome::Ok:
            return kExitOk;
        case Outcome::NoReply:
            // A gateway's 0x0A/0x0B ends the wait at once, but to a single command it is still
            // the answer it got: said and counted as the exception it is, as kv52ctl always did.
            if (r.gatewaySilence) {
                e << "kv52ctl: the module refused the request: " << rtu::ExceptionText(r.exceptionCode)
                  << " (exception "
                  << codec::GetHEXString({static_cast<std::uint8_t>(r.exceptionCode)}) << ")\n";
                return kExitException;
            }
            // The station is a std::uint8_t, which a stream would print as a character; int()
            // makes it a number.
            e << "kv52ctl: no reply from station " << int(m_settings.station) << " on " << m_name
              << " at " << m_settings.line.baud << " bit/s (" << r.detail << ", " << r.attempts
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
            // A network line knows what happened to its connection.
            if (const auto net = NetLineOf(*m_lib, m_port); net && !net->lastError.empty()) {
                e << "kv52ctl: " << net->lastError << " (" << r.detail << ")\n";
                return kExitPort;
            }
            e << "kv52ctl: " << m_name << ": " << r.detail << "\n";
            return kExitPort;
    }
    // Reached only for an outcome outside the listed ones, since each case returns.
    return kExitFailure;
}

void Session::noteBroadcast(const Reply& r) const {
    if (r.broadcast)
        m_env.err << "kv52ctl: sent to every module (station 0); none answers a broadcast write\n";
}

Opened Open(CliEnv& env, const Args& a, const Settings& s) {
    Opened o;
    PortChoice c = ChoosePort(env, a);
    if (!c.error.empty()) {
        env.err << "kv52ctl: " << c.error << "\n";
        o.code = kExitPort;
        return o;
    }
    // The library is built from the chosen table, so NetLineOf can describe the line before it is
    // opened. That is how the far end's rate gets into `wanted` in time for OpenLine.
    auto lib = env.makeLib(c.table);
    LineSettings wanted = s.line;
    // A line whose URL names the far end's rate runs at that rate unless --baud says otherwise
    // (which the line then refuses, saying why).
    if (const auto known = NetLineOf(*lib, c.number); known && known->fixedRate > 0 && !s.baudGiven)
        wanted.baud = known->fixedRate;
    const OpenResult r = OpenLine(*lib, c.number, wanted, c.name);
    // Asked again after opening, because the connection attempt may have left an error text or new
    // line data.
    const auto net = NetLineOf(*lib, c.number);
    if (!r.ok) {
        // A network line says what became of the connection ("tcp://h:4001: connection
        // refused"), in place of the words for a local device.
        if (net && !net->lastError.empty())
            env.err << "kv52ctl: cannot open " << net->lastError << "\n";
        else
            env.err << "kv52ctl: " << r.message << "\n";
        o.code = kExitPort;
        return o;
    }
    // The session gets its own copy with the line actually opened, and the engine's line is kept
    // in step with it. The caller's settings stay as the options gave them.
    Settings line = s;
    line.line = wanted;
    line.engine.line = wanted;
    if (net) {
        // The far end's rate decides the wire time; the round trip and a gateway's own wait
        // come on top, unless --timeout fixes the wait.
        if (net->fixedRate > 0) line.engine.line.baud = net->fixedRate;
        if (!s.timeoutGiven) line.engine.timeoutMs = NetTimeoutMs(line.engine.timeoutMs, *net);
    }
    o.session = std::make_unique<Session>(env, line, std::move(lib), c.number, c.name);
    if (net && !s.timeoutGiven) {
        // The round trip is kept up to date from the replies: each request waits for the
        // latest estimate.
        ISerialLib& opened = o.session->lib();
        // The base is the wait from the settings, not the already extended one in `line`. Each
        // request therefore computes its time-out afresh from the same start; with a base of 1000
        // ms it starts from 1000 every time, and the network allowance cannot pile up.
        const std::uint32_t base = s.engine.timeoutMs;
        const int number = c.number;
        // The reference to the library stays valid because the Session owns both it and the engine
        // that keeps this function. Moving the returned Opened moves only the pointer to the
        // Session.
        o.session->engine().setBeforeEach([&opened, base, number](EngineOptions& e) {
            if (const auto now = NetLineOf(opened, number)) e.timeoutMs = NetTimeoutMs(base, *now);
        });
    }
    return o;
}

std::optional<NetLineInfo> PortNetLine(CliEnv& env, const Args& a) {
    const auto v = a.get("--port");
    if (!v || v->empty()) return std::nullopt;
    const PortChoice c = ChoosePort(env, a);
    // Looks at the path in the table instead of the option's text, so a COM number whose entry is
    // a URL counts as a network line too.
    const auto path = c.table.path(c.number);
    if (!path || !net::LooksLikeUrl(*path)) return std::nullopt;
    const auto url = net::ParseNetUrl(*path);
    if (!url) return std::nullopt;
    return NetLineOfUrl(*url);
}

long OwnRate(const std::optional<NetLineInfo>& net, const LineSettings& line) {
    return bus::OwnRate(net, line);
}

int RangeOrUsage(CliEnv& env, const Encoded& e) {
    env.err << "kv52ctl: " << e.message << "; nothing was sent\n";
    return e.status == Encoded::NotANumber ? kExitUsage : kExitRange;
}

void RefuseUnreachable(const profile::Profile& p, const std::string& file, bool force,
                       bool withLine) {
    // --force skips the check altogether. Otherwise the throw comes before anything is written,
    // and names the file, the profile key and the reason.
    if (force) return;
    if (const auto u = profile::UnreachableWrite(p, withLine))
        throw UsageError{file + ": " + u->key + ": refused " + u->why +
                         "; add --force to write it anyway"};
}

}  // namespace kv52::cli
