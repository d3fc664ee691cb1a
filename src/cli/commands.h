// kv52ctl's command table: the one list of commands with their options, usage lines and
// handlers. Parsing, --help and dispatch all read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "cli/session.h"

namespace kv52::cli {

// An option as the command line spells it; `value` names its value, empty for a switch.
struct OptionDef {
    std::string_view name;
    std::string_view value;
    std::string_view help = {};  // global options: their line in --help
};

// What a command works with: the parsed line, the settings every command shares, and stdout
// in the format asked for.
struct Context {
    CliEnv& env;
    const Args& args;
    const Settings& settings;
    OutputWriter& out;
};

struct CommandDef {
    std::string_view name;
    std::vector<OptionDef> options;  // options only this command (and maybe others) takes
    std::string_view synopsis;       // the command with its arguments, for --help
    std::string_view summary;        // what it does; a '\n' continues on the next line
    int (*run)(Context&);
    // --timeout also takes "auto", which the command reads itself.
    bool timeoutAuto = false;

    const OptionDef* option(std::string_view name) const {
        for (const auto& o : options)
            if (o.name == name) return &o;
        return nullptr;
    }
};

const std::vector<CommandDef>& Commands();
const CommandDef* FindCommand(std::string_view name);
// Options every command takes (--help aside).
const std::vector<OptionDef>& GlobalOptions();
// --restart-value and --reset-value: also taken by every command, listed apart in --help.
const std::vector<OptionDef>& CommandValueOptions();

// The handlers, by family.
int RunGet(Context& c);  // cmd_values.cpp
int RunSet(Context& c);
int RunDump(Context& c);
int RunWatch(Context& c);
int RunRestart(Context& c);  // cmd_module.cpp
int RunResetComm(Context& c);
int RunPorts(Context& c);  // cmd_line.cpp
int RunScan(Context& c);
int RunRaw(Context& c);
int RunSave(Context& c);  // cmd_profile.cpp
int RunDiff(Context& c);
int RunApply(Context& c);
int RunBus(Context& c);  // cmd_bus.cpp
int RunCommission(Context& c);

}  // namespace kv52::cli
