// kv52ctl's command line: options, commands, output and exit codes. main() only wires the
// real serial library, clock and signals to RunCli; tests can hand it fakes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/steady_clock.h"
#include "platform/seams.h"
#include "serial/port_table.h"
#include "serial/sio.h"

namespace kv52::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,  // anything not listed below (e.g. a CSV file that cannot be written)
    kExitUsage = 2,
    kExitPort = 3,  // the port cannot be opened (missing, busy, permission) or went away
    kExitNoReply = 4,
    kExitException = 5,
    kExitRange = 6,     // a value outside what the module takes; nothing was sent
    kExitBadReply = 7,  // CRC, length or echo wrong
    kExitDifferent = 8,  // diff: the module and the profile differ; apply: a value read back differs
};

struct CliEnv {
    std::ostream& out;
    std::ostream& err;
    ITickCounter& ticks;
    ISleeper& sleeper;
    // The port table in force; `error` is set when the user's KV52_PORTS cannot be read.
    std::function<PortTable(std::string* error)> portTable;
    std::function<std::unique_ptr<ISerialLib>(const PortTable&)> makeLib;
    std::function<bool()> interrupted = [] { return false; };
    // Wall-clock time with milliseconds, for --verbose lines and watch rows.
    std::function<std::string()> timestamp;
    // Whether stderr is a terminal (progress lines are only for a person watching).
    std::function<bool()> errIsTerminal = [] { return false; };
    // The value of an environment variable, nullopt when it is not set.
    std::function<std::optional<std::string>(const char* name)> environment =
        [](const char*) -> std::optional<std::string> { return std::nullopt; };
};

// args excludes the program name.
int RunCli(const std::vector<std::string>& args, CliEnv& env);

std::string UsageText();

}  // namespace kv52::cli
