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

struct SimOptions {
    ModelConfig model;
    bool seedGiven = false;
    std::optional<std::uint32_t> turnaroundUs;  // unset: 3.5 character times
    FaultOptions faults;
    std::string link;
    std::string stateFile;
    std::string trafficFile;
    bool help = false;
};

struct ParseResult {
    std::optional<SimOptions> options;  // unset when the command line is refused
    std::string error;                  // why it was refused
};

ParseResult ParseSimOptions(const std::vector<std::string>& args);
std::string SimUsage();

}  // namespace kv52::sim
