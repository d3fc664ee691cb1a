// ports, scan and raw: the serial lines themselves and frames as bytes.
#include <algorithm>
#include <sstream>

#include "cli/commands.h"
#include "codec/codec.h"
#include "serial/line_tables.h"

namespace kv52::cli {

namespace {

// Takes one port or a range: "3" gives {3, 3} and "1-16" gives {1, 16}. Numbers run from 1 to
// 9999, and a reversed range is a usage error.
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

std::string Com(int port) {
    return "COM" + std::to_string(port);
}

}  // namespace

// Learns each port's state by opening it for a moment, so the status holds for the time of the
// call only. A port that cannot be opened is still listed, and the exit code stays kExitOk.
int RunPorts(Context& c) {
    NeedPositionals(c.args, 0);
    const PortTable table = Table(c.env);
    auto lib = c.env.makeLib(table);
    std::vector<Record> rows;
    for (const auto& [n, path] : table.entries()) {
        const int r = lib->sio_open(n);
        // Closed whatever the open returned; the result in r was taken before and is not affected.
        lib->sio_close(n);
        const std::string status = r == SIO_OK                             ? "opens"
                                   : r == SIO_BUSY                         ? "busy"
                                   : r == SIO_NOPERM                       ? "no permission"
                                   : r == SIO_NODEVICE || r == SIO_BADPORT ? "missing"
                                                                           : SioErrorText(r);
        // Windows names the device behind a COM number too ("\Device\Serial0").
        const std::string device = PortTable::DeviceName(path);
        const std::string shown = device.empty() ? path : path + " (" + device + ")";
        // The text column may carry the device name in brackets, while JSON gets the bare path,
        // which a program can use as it is.
        rows.push_back({Field{"port", Com(n), n}, Field{"path", shown, path},
                        JsonOnly("opens", r == SIO_OK), Field{"status", status, status}});
    }
    c.out.table(rows);
    // With --json the empty table speaks for itself, so the hint is left out.
    if (rows.empty() && !c.settings.json)
        c.env.err << "kv52ctl: no serial ports found; KV52_PORTS=\"1=/dev/ttyUSB0\" names one\n";
    return kExitOk;
}

// Tries each rate on each port in turn and stops at the first reply, so at most one record is
// printed. One line per attempt goes to stderr, which keeps stdout for the result.
int RunScan(Context& c) {
    const Args& a = c.args;
    CliEnv& env = c.env;
    Settings s = c.settings;
    NeedPositionals(a, 0);
    const auto [lo, hi] = ParseRange(a.get("--ports").value_or("1-16"));
    std::vector<long> bauds;
    {
        const std::string list = a.get("--bauds").value_or(std::string(regs::kScanBaudListText));
        std::stringstream ss(list);
        std::string item;
        while (std::getline(ss, item, ',')) bauds.push_back(ParseInt(item, "--bauds", 1, 4000000));
        if (bauds.empty()) throw UsageError{"--bauds needs a list such as 9600,19200"};
    }
    // Most combinations of a scan stay silent, and each silent attempt costs a full timeout, so
    // retries are off unless the user asked for them.
    if (!a.has("--retries")) s.engine.retries = 0;
    const PortTable table = Table(env);
    BuildLineTables();
    for (int port = lo; port <= hi; ++port) {
        const auto path = table.path(port);
        if (!path) continue;  // no device behind this number
        const std::string name = Com(port) + " (" + *path + ")";
        auto lib = env.makeLib(table);
        std::vector<long> rates = bauds;
        const auto net = NetLineOf(*lib, port);
        // A far end fixed at 9600 is tried at 9600 alone. If --bauds names another rate, the whole
        // port is skipped and the scan goes on with the next one, unlike bus scan, which refuses
        // the command.
        if (const long own = OwnRate(net, s.line)) {
            // The far end runs at its own rate: a list of other rates cannot be tried here.
            if (a.has("--bauds") &&
                std::any_of(bauds.begin(), bauds.end(), [own](long b) { return b != own; })) {
                env.err << name << ": the far end's rate is set at the server, not by kv52ctl; "
                        << "only its own rate (" << own
                        << ") can be tried over this line (rfc2217:// can try others), skipped\n";
                continue;
            }
            rates = {own};
        }
        for (const long baud : rates) {
            // A rate the serial line lacks costs only that rate, whereas a failed open further
            // down gives up the port's remaining rates.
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
            // The engine gets the line of this attempt, since s.engine knows nothing of the rate
            // being tried.
            eo.line = line;
            Transactor t(*lib, env.ticks, env.sleeper, port, eo);
            if (s.verbose) t.setTrace(VerboseTrace(env));
            // The probe reads the station register: its value is the module's address even
            // when the probe went to station 0.
            std::vector<std::uint16_t> station;
            const Reply r = t.readHolding(s.station, regs::kStation, 1, station);
            // Closed before the reply is judged, so the port is free on both ways out: the next
            // rate opens it again, and a hit returns from the function.
            lib->sio_close(port);
            // An exception reply counts as a hit, since a module can only refuse a request that
            // reached it at the right rate.
            const bool found = r.outcome == Outcome::Ok || r.outcome == Outcome::Exception;
            env.err << name << " " << baud << ": " << (found ? "reply" : r.detail) << "\n";
            if (!found) continue;
            // An exception carries no register value, so the address is then taken from the first
            // byte of the frame, where Modbus RTU puts it.
            const int address = r.outcome == Outcome::Ok ? station[0] : r.frame[0];
            c.out.record({Field{"port", Com(port), port}, Field{"path", *path, *path},
                          Field{"baud", std::to_string(baud), baud},
                          Field{"station", "station " + std::to_string(address), address}});
            return kExitOk;
        }
    }
    env.err << "kv52ctl: no module answered on COM" << lo << " ... COM" << hi << "\n";
    return kExitNoReply;
}

int RunRaw(Context& c) {
    const Args& a = c.args;
    if (a.positional.empty())
        throw UsageError{"raw needs the request as hex tokens, e.g. raw \"01 03 00 1E 00 01\""};
    std::string text;
    // Joined with single spaces, so `raw 01 03 00 1E 00 01` works the same with or without quotes.
    for (const auto& p : a.positional) text += (text.empty() ? "" : " ") + p;
    const auto payload = codec::ParseHexText(text, " ");
    // Two bytes, station and function, are the least a request can have.
    if (!payload || payload->size() < 2)
        throw UsageError{
            "raw takes hex byte tokens separated by single spaces (station, function, data; no "
            "CRC), not \"" +
            text + "\""};
    Opened o = Open(c.env, a, c.settings);
    if (!o.session) return o.code;
    const Reply r = o.session->engine().transact(*payload);
    // The reply is printed before the outcome is judged, so the bytes of an exception or a bad
    // reply are seen too; the exit code then comes from fail. With no bytes received, nothing is
    // printed here.
    if (!r.frame.empty()) {
        const std::string reply = codec::GetHEXString(r.frame);
        c.out.record({JsonOnly("request", codec::GetHEXString(codec::AppendCRC(*payload))),
                      Field{"reply", reply, reply}});
    }
    if (r.outcome != Outcome::Ok) return o.session->fail(r);
    o.session->noteBroadcast(r);
    return kExitOk;
}

}  // namespace kv52::cli
