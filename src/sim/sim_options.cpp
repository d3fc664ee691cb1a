/*
 * Turns the command line into a SimOptions value and the lines of the control pipe into power
 * commands. ParseSimOptions builds a table from option name to setter; a setter checks one text,
 * writes into the options being built and returns either nothing or a phrase saying what was
 * expected, which the loop puts into the error message. Rules that span several options are
 * checked after the loop, so they hold for any order of arguments. The helpers above it refuse bad
 * text instead of correcting it.
 */
#include "sim/sim_options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "module/command_values.h"
#include "module/register_map.h"

namespace kv52::sim {

namespace {

// A plain decimal number without sign, spaces or suffix, within [lo, hi].
std::optional<std::uint64_t> ParseUnsigned(const std::string& text, std::uint64_t lo,
                                           std::uint64_t hi) {
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, v);
    // from_chars stops at the first character that is not a digit, so the pointer test is what
    // refuses "12x". A number too big for 64 bits comes back as an error code, not as a wrapped
    // value. Leading zeros pass: "007" is 7.
    if (text.empty() || res.ec != std::errc{} || res.ptr != end || v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

// Channels count from 1 and are stored one index lower: "3,17" sets out[2] and out[16]. A repeated
// channel changes nothing; one bad or empty item refuses the whole list.
std::optional<std::array<bool, 32>> ParseChannels(const std::string& text) {
    std::array<bool, 32> out{};
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = text.find(',', pos);
        // At the last item comma is npos, and substr cuts the oversized count at the end of the
        // text. After a trailing comma pos equals the size, which substr still allows, and the
        // empty item is refused.
        const auto ch = ParseUnsigned(text.substr(pos, comma - pos), 1, regs::kChannels);
        if (!ch) return std::nullopt;
        out[*ch - 1] = true;
        if (comma == std::string::npos) return out;
        pos = comma + 1;
    }
}

std::string BaudChoices() {
    std::string s;
    for (int i = 0; i < static_cast<int>(regs::kBtEntries.size()); ++i) {
        if (regs::BtIndexToRate(i) == 0) continue;
        // Tests the text and not i, since a skipped first entry would otherwise leave a comma at
        // the start.
        if (!s.empty()) s += ", ";
        s += std::to_string(regs::BtIndexToRate(i));
    }
    return s;
}

// Answer to a --module text of the wrong shape: an item without '=', an unknown key or no station.
// A bad value under a known key gets its own phrase.
constexpr const char* kModuleForm =
    "station=N[,baud=R][,parity=P][,stop=S][,seed=X][,power=off] with a station from 1 to 247";

// One line setting by its name, as --station N or --module station=N gives it; the expected
// form when the value is refused.
std::optional<std::string> SetLine(const std::string& key, const std::string& v,
                                   LineSettings& line) {
    // A key outside these four falls through to nullopt, which reads as success, so callers must
    // pass known keys only; --module checks the key first. A refused value leaves the line
    // unchanged.
    if (key == "station") {
        const auto n = ParseUnsigned(v, regs::kStationMin, regs::kStationMax);
        if (!n) return "a station address from 1 to 247";
        line.station = static_cast<std::uint8_t>(*n);
    } else if (key == "baud") {
        // The upper bound keeps the number within int for the cast below. Text that is no number
        // and a rate without an index both end as a negative index and get the list of choices.
        const auto n = ParseUnsigned(v, 1, 10'000'000);
        const int index = n ? regs::BtRateToIndex(static_cast<int>(*n)) : -1;
        if (index < 0) return "one of " + BaudChoices();
        line.baudIndex = index;
    } else if (key == "parity") {
        // ParityName in the state report uses the same numbers, so the two must change together.
        static const std::map<std::string, int> names = {{"none", 0}, {"odd", 1}, {"even", 2}};
        const auto it = names.find(v);
        if (it == names.end()) return "none, odd or even";
        line.parityIndex = it->second;
    } else if (key == "stop") {
        if (v != "1" && v != "2") return "1 or 2";
        // This is an index, not a count of stop bits: "1" gives 0 and "2" gives 2, and index 1
        // cannot be chosen here.
        line.stopIndex = v == "1" ? 0 : 2;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(const std::string& text) {
    ListenAddress a;
    std::string port = text;
    if (!text.empty() && text.front() == '[') {
        // Brackets keep the colons of an IPv6 address apart from the one before the port. For
        // "[::1]:502" close is 4, the host is the 3 characters from index 1 and the port starts at
        // index 6. Empty brackets are refused.
        const std::size_t close = text.find("]:");
        if (close == std::string::npos || close == 1) return std::nullopt;
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        // With nothing before the colon the default host stays, so ":502" and "502" give the same
        // address.
        if (colon > 0) a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Checks characters only; whether the host exists shows when it is resolved. '%' is refused,
    // so an IPv6 address with a zone suffix does not pass.
    for (const char c : a.host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '_';
        if (!ok) return std::nullopt;
    }
    const auto n = ParseUnsigned(port, 0, 65535);
    if (!n) return std::nullopt;
    a.port = static_cast<std::uint16_t>(*n);
    return a;
}

// Only the baud rates come from a table. The other ranges and defaults are plain text and must be
// changed by hand together with the setters and the defaults of the option structs.
std::string SimUsage() {
    return "Usage: kv52-sim [options]\n"
           "Simulates a KV52 temperature module (Modbus RTU slave) on a pseudo-terminal.\n"
           "The first line of output is the path of the terminal to open as the serial port.\n"
           "\n"
           "Module settings:\n"
           "  --station N            station address, 1 to 247 (default 1)\n"
           "  --baud RATE            one of " +
           BaudChoices() +
           " (default 9600)\n"
           "  --parity none|odd|even parity setting (default none)\n"
           "  --stop 1|2             stop bits (default 1)\n"
           "  --seed N               seed for the random ID, temperatures and faults\n"
           "                         (default: a new seed every run)\n"
           "  --sensor-error CH,...  channels 1 to 32 wired as sensor faults (read -2048)\n"
           "  --restart-value V      the value the module takes in its restart register\n"
           "                         0x0025, hex (0x55AA) or decimal (default 0x55AA)\n"
           "  --reset-value V        the value it takes in its communication-reset register\n"
           "                         0x0109 (default 0xA55A)\n"
           "\n"
           "A bus of modules on the one terminal (instead of the four options above):\n"
           "  --module station=N[,baud=R][,parity=P][,stop=S][,seed=X][,power=off]\n"
           "                         one module; repeat for every module on the line. Each\n"
           "                         hears only frames at its own rate and stop bits;\n"
           "                         power=off: switched off until 'power-on I'\n"
           "  --control PATH         create the named pipe PATH; lines 'power-off I',\n"
           "                         'power-on I', 'power-cycle I' switch module I (1 = the\n"
           "                         first --module); removed on exit\n"
           "\n"
           "Line and files:\n"
           "  --link PATH            also make PATH a symbolic link to the terminal; an\n"
           "                         existing PATH is never replaced; removed on exit\n"
           "  --turnaround MS        wait between request and reply (default 3.5 characters)\n"
           "  --state FILE           keep a JSON snapshot of every register in FILE\n"
           "  --traffic FILE         append every frame in and out, in hex, to FILE\n"
           "\n"
           "Network (as well as the terminal):\n"
           "  --listen [HOST:]PORT   serve the module or bus to TCP clients on HOST (default\n"
           "                         127.0.0.1); port 0 picks a free one. The second line of\n"
           "                         output is 'listening on HOST:PORT'. Several clients may\n"
           "                         connect; each gets the replies to its own requests\n"
           "  --framing rtu|modbus-tcp\n"
           "                         rtu: RTU frames as on the line (a serial server in\n"
           "                         transparent mode); modbus-tcp: MBAP header, unit id =\n"
           "                         station, no CRC (a gateway). Default rtu\n"
           "\n"
           "Faults, for testing a master (deterministic for a given --seed):\n"
           "  --reply-delay MS       extra delay before each reply\n"
           "  --split-gap MS         send each reply in two bursts with this gap\n"
           "  --noise N              send N random bytes before each reply\n"
           "  --echo                 echo each request back before the reply\n"
           "  --corrupt-every N      give every N-th reply a wrong CRC\n"
           "  --drop-every N         never send every N-th reply\n"
           "\n"
           "  --help                 show this text\n"
           "\n"
           "The module answers only while the other end has set the terminal to its baud rate\n"
           "and stop bits. A pseudo-terminal carries no parity bit, so the parity setting is\n"
           "kept and reported but not checked. Stop with Ctrl+C or SIGTERM.\n";
}

// Stops at the first mistake and returns its reason without options. A repeated option overwrites
// the earlier value, except --module, which adds a module, and --listen, which is refused the
// second time.
ParseResult ParseSimOptions(const std::vector<std::string>& args) {
    SimOptions o;
    bool lineGiven = false;
    bool framingGiven = false;
    // --station, --baud, --parity and --stop set the single module's line.
    auto line = [&](const char* key) {
        // The inner lambda outlives the call of line(), so it holds key by value and refers only
        // to locals of ParseSimOptions.
        return [&o, &lineGiven, key](const std::string& v) -> std::optional<std::string> {
            lineGiven = true;
            return SetLine(key, v, o.model.line);
        };
    };
    constexpr std::uint64_t kMaxMs = 60'000;
    using Setter = std::function<std::optional<std::string>(const std::string&)>;
    // dst refers to a field of o, so the setter stays usable after number() has returned. hi must
    // fit in 32 bits or the cast would cut the value; the largest one used below is 1,000,000.
    auto number = [](std::uint32_t& dst, std::uint64_t lo, std::uint64_t hi) -> Setter {
        return [&dst, lo, hi](const std::string& v) -> std::optional<std::string> {
            const auto n = ParseUnsigned(v, lo, hi);
            if (!n)
                return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
            dst = static_cast<std::uint32_t>(*n);
            return std::nullopt;
        };
    };
    auto command = [](std::uint16_t& dst) -> Setter {
        return [&dst](const std::string& v) -> std::optional<std::string> {
            const auto n = regs::ParseCommandValue(v);
            if (!n) return "a number from 0 to 65535, in hex as 0x55AA or in decimal";
            dst = *n;
            return std::nullopt;
        };
    };
    std::map<std::string, Setter> valued = {
        {"--station", line("station")},
        {"--baud", line("baud")},
        {"--parity", line("parity")},
        {"--stop", line("stop")},
        {"--module",
         [&](const std::string& v) -> std::optional<std::string> {
             ModuleSpec m;
             std::size_t pos = 0;
             bool station = false;
             // The bound is <= so that an empty text or a trailing comma still yields an empty
             // item, which is refused below. For "station=3,seed=9" comma is 9 and then, clamped
             // to the size, 16; pos becomes 17 and the loop ends.
             while (pos <= v.size()) {
                 const std::size_t comma = std::min(v.find(',', pos), v.size());
                 const std::string item = v.substr(pos, comma - pos);
                 const std::size_t eq = item.find('=');
                 const std::string key = item.substr(0, eq);
                 // This test must come before the value is cut out: with eq at npos, eq + 1 wraps
                 // to 0 and the whole item would pass as the value.
                 if (eq == std::string::npos ||
                     (key != "station" && key != "baud" && key != "parity" && key != "stop" &&
                      key != "seed" && key != "power"))
                     return std::string(kModuleForm);
                 const std::string value = item.substr(eq + 1);
                 if (key == "power") {
                     if (value != "off" && value != "on") return std::string("power= off or on");
                     m.off = value == "off";
                 } else if (key == "seed") {
                     const auto n = ParseUnsigned(value, 0, UINT64_MAX);
                     if (!n) return "seed= a whole number from 0 to 18446744073709551615";
                     m.seed = *n;
                     // 0 is a valid seed, so a flag has to tell it from no seed; ModuleSeed reads
                     // it.
                     m.seedGiven = true;
                 } else if (const auto why = SetLine(key, value, m.line)) {
                     // The main loop adds the option name, so only the key is named here:
                     // "station=300" ends as "expected station= a station address from 1 to 247".
                     return key + "= " + *why;
                 }
                 station = station || key == "station";
                 pos = comma + 1;
             }
             if (!station) return std::string(kModuleForm);
             o.modules.push_back(m);
             return std::nullopt;
         }},
        {"--control",
         [&](const std::string& v) -> std::optional<std::string> {
             if (v.empty()) return "a path";
             o.controlPath = v;
             return std::nullopt;
         }},
        {"--seed",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto n = ParseUnsigned(v, 0, UINT64_MAX);
             if (!n) return "a whole number from 0 to 18446744073709551615";
             o.model.seed = *n;
             o.seedGiven = true;
             return std::nullopt;
         }},
        {"--sensor-error",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto ch = ParseChannels(v);
             if (!ch) return "channel numbers from 1 to 32 separated by commas";
             o.model.sensorError = *ch;
             return std::nullopt;
         }},
        {"--turnaround",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto n = ParseUnsigned(v, 0, kMaxMs);
             if (!n) return "a whole number of milliseconds from 0 to " + std::to_string(kMaxMs);
             // Milliseconds become microseconds: 3 gives 3000, and the limit gives 60,000,000,
             // which fits in 32 bits. A given 0 is still distinct from the unset default.
             o.turnaroundUs = static_cast<std::uint32_t>(*n * 1000);
             return std::nullopt;
         }},
        {"--link",
         [&](const std::string& v) -> std::optional<std::string> {
             if (v.empty()) return "a path";
             o.link = v;
             return std::nullopt;
         }},
        {"--state",
         [&](const std::string& v) -> std::optional<std::string> {
             if (v.empty()) return "a file name";
             o.stateFile = v;
             return std::nullopt;
         }},
        {"--traffic",
         [&](const std::string& v) -> std::optional<std::string> {
             if (v.empty()) return "a file name";
             o.trafficFile = v;
             return std::nullopt;
         }},
        {"--listen",
         [&](const std::string& v) -> std::optional<std::string> {
             if (o.listen) return "one --listen only";
             o.listen = ParseListenAddress(v);
             if (!o.listen) return "[HOST:]PORT with a port from 0 to 65535";
             return std::nullopt;
         }},
        {"--framing",
         [&](const std::string& v) -> std::optional<std::string> {
             // Rtu is also the default, so the field alone cannot show that the option was given,
             // which the check after the loop needs to know.
             framingGiven = true;
             if (v == "rtu") {
                 o.framing = Framing::Rtu;
             } else if (v == "modbus-tcp") {
                 o.framing = Framing::ModbusTcp;
             } else {
                 return "rtu or modbus-tcp";
             }
             return std::nullopt;
         }},
        {"--restart-value", command(o.model.commands.restart)},
        {"--reset-value", command(o.model.commands.commReset)},
        {"--reply-delay", number(o.faults.replyDelayMs, 0, kMaxMs)},
        {"--split-gap", number(o.faults.splitGapMs, 0, kMaxMs)},
        {"--noise", number(o.faults.noiseBytes, 0, 1000)},
        {"--corrupt-every", number(o.faults.corruptEvery, 1, 1'000'000)},
        {"--drop-every", number(o.faults.dropEvery, 1, 1'000'000)},
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> value;
        // Only the first '=' splits, so "--module=station=3" gives the name "--module" and the
        // value "station=3".
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Parsing goes on after this, so a mistake in another argument still refuses the command
        // line.
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        // "--echo=1" falls through to the table, which has no such entry, and is reported as
        // unknown.
        if (name == "--echo" && !value) {
            o.faults.echo = true;
            continue;
        }
        const auto it = valued.find(name);
        if (it == valued.end()) return {std::nullopt, "unknown option '" + args[i] + "'"};
        if (!value) {
            if (i + 1 >= args.size()) return {std::nullopt, "option " + name + " needs a value"};
            // The next argument is taken as it stands, even if it begins with "--". The increment
            // keeps the loop from reading it again as an option.
            value = args[++i];
        }
        if (const auto expected = it->second(*value)) {
            return {std::nullopt,
                    "bad value '" + *value + "' for " + name + ": expected " + *expected};
        }
    }
    if (!o.modules.empty() && lineGiven) {
        return {std::nullopt,
                "--station, --baud, --parity and --stop set the single module; with --module "
                "give them inside each --module"};
    }
    if (framingGiven && !o.listen) {
        return {std::nullopt, "--framing applies to --listen; give --listen [HOST:]PORT too"};
    }
    // The setters still refer to o, so none may be called after this move.
    return {std::move(o), {}};
}

std::uint64_t ModuleSeed(const SimOptions& options, std::size_t index) {
    if (index < options.modules.size() && options.modules[index].seedGiven)
        return options.modules[index].seed;
    // Index 0 gives the run's seed itself. The sum wraps at 64 bits, and because the multiplier is
    // odd, different indexes give different derived seeds. The same run seed gives the same set
    // again.
    return options.model.seed + 0x9E3779B97F4A7C15ull * index;
}

// The line must come without its line end, and with exactly one space, since the part after the
// first space may hold digits only. "power-off 2" gives Off and module 2.
std::optional<PowerCommand> ParsePowerCommand(const std::string& line, std::size_t modules,
                                              std::string& error) {
    static const std::map<std::string, PowerCommand::Kind> kinds = {
        {"power-off", PowerCommand::Off},
        {"power-on", PowerCommand::On},
        {"power-cycle", PowerCommand::Cycle}};
    const std::size_t space = line.find(' ');
    const auto it = kinds.find(line.substr(0, space));
    // Without a space there is no number, so a bare "power-on" is refused. The upper bound is at
    // least 1, so module 1 is accepted even when modules is 0.
    const auto n = space == std::string::npos ? std::nullopt
                                              : ParseUnsigned(line.substr(space + 1), 1,
                                                              std::max<std::size_t>(modules, 1));
    if (it == kinds.end() || !n) {
        error = "'" + line + "' is not power-off, power-on or power-cycle and a module from 1 to " +
                std::to_string(modules);
        return std::nullopt;
    }
    return PowerCommand{it->second, static_cast<std::size_t>(*n)};
}

}  // namespace kv52::sim
