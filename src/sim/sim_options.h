// Command line of kv52-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/module_model.h"

namespace kv52::sim {

// Switches that make the simulated line misbehave on purpose, for tests of the tool.
struct FaultOptions {
    std::uint32_t replyDelayMs = 0;  // extra wait before every reply
    std::uint32_t splitGapMs = 0;    // > 0: each reply goes out in two bursts this far apart
    std::uint32_t noiseBytes = 0;    // random bytes sent just before each reply
    bool echo = false;               // the request comes back before the reply
    std::uint32_t corruptEvery = 0;  // every n-th reply carries a wrong CRC
    std::uint32_t dropEvery = 0;     // every n-th reply is never sent
};

// One module of a bus (--module): its own line settings and seed.
struct ModuleSpec {
    LineSettings line;
    std::uint64_t seed = 0;
    bool seedGiven = false;
    bool off = false;  // power=off: switched off at start (power-on I on the control pipe)
};

// Where --listen serves the modules over TCP, and how a client's bytes are framed.
enum class Framing { Rtu, ModbusTcp };
struct ListenAddress {
    std::string host = "127.0.0.1";  // a name or a numeric address (IPv6 without brackets)
    std::uint16_t port = 0;          // 0: a free port, printed at start
};
// "HOST:PORT", ":PORT", "PORT" or "[V6]:PORT"; nullopt when it is none of those or the port
// is not 0 to 65535.
std::optional<ListenAddress> ParseListenAddress(const std::string& text);

struct SimOptions {
    ModelConfig model;
    // The modules of a bus, in command-line order; empty: the one module of --station etc.
    std::vector<ModuleSpec> modules;
    std::string controlPath;  // named pipe for power-off/power-on/power-cycle lines
    bool seedGiven = false;
    std::optional<std::uint32_t> turnaroundUs;  // unset: 3.5 character times
    FaultOptions faults;
    std::string link;
    std::string stateFile;
    std::string trafficFile;
    std::optional<ListenAddress> listen;
    Framing framing = Framing::Rtu;
    bool help = false;
};

struct ParseResult {
    std::optional<SimOptions> options;  // unset when the command line is refused
    std::string error;                  // why it was refused
};

ParseResult ParseSimOptions(const std::vector<std::string>& args);

// The seed of module `index` (0-based) of a bus: its own, or derived from the run's seed.
std::uint64_t ModuleSeed(const SimOptions& options, std::size_t index);

// A line of the control pipe: "power-off I", "power-on I" or "power-cycle I", I counted from 1.
struct PowerCommand {
    enum Kind { Off, On, Cycle } kind = Off;
    std::size_t module = 0;  // 1-based
};
// nullopt with the reason in error for a line that is none of those.
std::optional<PowerCommand> ParsePowerCommand(const std::string& line, std::size_t modules,
                                              std::string& error);
std::string SimUsage();

}  // namespace kv52::sim
