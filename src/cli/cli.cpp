/*
 * Holds the tables that describe kv52ctl's options and commands, and the entry point that turns an
 * argument list into an exit code. The command table feeds both the help text and the lookup that
 * dispatches, so a command is described and wired up in one place. RunCli parses the arguments,
 * finds the command, reads the settings and then the command values into them, picks the output
 * format and calls the command's function with one Context. A UsageError thrown in any of these
 * steps, or by the command while it runs, becomes one line on stderr and the usage exit code.
 */
#include "cli/cli.h"

#include "cli/commands.h"

namespace kv52::cli {

const std::vector<OptionDef>& GlobalOptions() {
    static const std::vector<OptionDef> options = {
        {"--port", "P", "COM number from `kv52ctl ports` (3 or COM3), or a device path"},
        {"--baud", "RATE", "line rate in bit/s (default 9600)"},
        {"--parity", "none|odd|even", "(default none)"},
        {"--stop", "1|2", "stop bits (default 1)"},
        {"--station", "0-247", "module address (default 1; 0 reaches every module)"},
        {"--timeout", "MS", "wait for a reply this long (default 500)"},
        {"--retries", "N", "further attempts after no reply or a bad reply (default 1)"},
        {"--verbose", "", "every frame in and out, in hex with a timestamp, on stderr"},
        {"--json", "", "machine-readable output"},
    };
    return options;
}

const std::vector<OptionDef>& CommandValueOptions() {
    static const std::vector<OptionDef> options = {
        {"--restart-value", "V",
         "what restart (and apply --restart, commission) writes to\nregister 0x0025, "
         "hex (0x55AA) or decimal; default 0x55AA"},
        {"--reset-value", "V",
         "what reset-comm (and commission) writes to register\n0x0109; default 0xA55A"},
    };
    return options;
}

// Each entry gives the name, the options the command takes, the synopsis and summary for the help
// text, and the function to run. An option with an empty value text is a switch; RunCli relies on
// that to tell dump's --csv from watch's. The trailing true on bus lets `--timeout auto` past the
// settings reader.
const std::vector<CommandDef>& Commands() {
    static const OptionDef kCh{"--ch", "N"};
    static const OptionDef kAll{"--all", ""};
    // Writes stop bits 1.5, which no port of ours opens a line at.
    static const OptionDef kForce{"--force", ""};
    static const std::vector<CommandDef> commands = {
        {"ports", {}, "ports", "COM numbers, device paths, whether each opens", RunPorts},
        {"get", {kCh, kAll}, "get NAME [--ch N | --all]", "read a value", RunGet},
        {"set",
         {kCh, kAll, kForce},
         "set NAME VALUE [--ch N | --all] [--force]",
         "write a value (--all: all 32 channels)",
         RunSet},
        {"dump",
         {{"--csv", ""}},
         "dump [--json | --csv]",
         "every value of the module and of all channels",
         RunDump},
        {"restart", {}, "restart", "restart the module", RunRestart},
        {"reset-comm",
         {},
         "reset-comm",
         "reset station and line to 1, 9600 8N1\n(the module takes it within 2 s after power-up)",
         RunResetComm},
        {"scan",
         {{"--ports", "A-B"}, {"--bauds", "LIST"}},
         "scan [--ports A-B] [--bauds LIST]",
         "find the port and rate a module answers at",
         RunScan},
        {"watch",
         {kCh, kAll, {"--interval", "S"}, {"--csv", "FILE"}, {"--count", "N"}},
         "watch NAME [--ch N | --all] --interval S [--csv FILE] [--count N]",
         "read periodically until interrupted (Ctrl-C)",
         RunWatch},
        {"raw", {}, "raw \"HEX TOKENS\"", "send a request (CRC appended), print the reply", RunRaw},
        {"save",
         {{"--note", "TEXT"}},
         "save FILE [--note TEXT]",
         "read the whole module into a profile FILE",
         RunSave},
        {"diff", {}, "diff FILE", "the values where the module and a profile differ", RunDiff},
        {"apply",
         {{"--dry-run", ""}, {"--include-comm", ""}, {"--restart", ""}, kForce},
         "apply FILE [--dry-run] [--include-comm] [--restart] [--force]",
         "write what differs from a profile, read it back",
         RunApply},
        {"bus",
         {{"--stations", "A-B"}, {"--bauds", "LIST"}},
         "bus scan [--stations A-B] [--bauds LIST] [--timeout MS|auto]",
         "find every module: station, rate, ID\n(Ctrl-C lists what was found so far)",
         RunBus,
         true},
        {"commission",
         {{"--wait", "S"}, {"--profile", "FILE"}, kForce},
         "commission --station N [--baud R] [--profile FILE] [--wait S] [--force]",
         "set the one module switched on: station and\nline, directly or by the reset at power-up",
         RunCommission},
    };
    return commands;
}

const CommandDef* FindCommand(std::string_view name) {
    // The loop variable has to stay a reference: the address returned points into the static
    // table, so it remains valid after the call, while the address of a copy would not.
    for (const auto& c : Commands())
        if (c.name == name) return &c;
    return nullptr;
}

namespace {

// "  NAME ARGS" with its help from `column` on; a head that reaches the column gets `gap`
// instead, or the help on the next line when both would pass 80 columns.
std::string UsageLine(std::string head, std::string_view help, std::size_t column,
                      std::string_view gap) {
    const std::string indent(column, ' ');
    // Only the first help line shares a line with the head, so only its length counts towards the
    // 80 columns. Without a newline, find gives npos and substr takes the whole text.
    const std::string_view first = help.substr(0, help.find('\n'));
    // With column 20, "  --port P" (10 characters) is padded to 20. "  --parity none|odd|even" has
    // 24, and 24 + 3 + 14 for its help is 41, so it just gets the gap. The watch synopsis has 67
    // against column 34, and 67 + 2 + 44 is 113, so its help moves to the next line. A head
    // exactly as long as the column is not padded, since no space would be left before the help.
    if (head.size() < column)
        head.resize(column, ' ');
    else if (head.size() + gap.size() + first.size() <= 80)
        head += gap;
    else
        head += "\n" + indent;
    std::string t = head;
    // Newlines inside a help text are followed by the indent, which keeps continuation lines under
    // the help column.
    for (const char c : help) t += c == '\n' ? "\n" + indent : std::string(1, c);
    return t + "\n";
}

}  // namespace

std::string UsageText() {
    std::string t =
        "usage: kv52ctl [options] COMMAND [args]\n"
        "\n"
        "Talks to a KV52 32-channel temperature module (Modbus RTU) on a serial port.\n"
        "\n"
        "options:\n";
    for (const auto& o : GlobalOptions())
        t += UsageLine(
            "  " + std::string(o.name) + (o.value.empty() ? "" : " ") + std::string(o.value),
            o.help, 20, "   ");
    t += "\ncommands:\n";
    for (const auto& c : Commands())
        t += UsageLine("  " + std::string(c.synopsis), c.summary, 34, "  ");
    t += "\nvalues:\n";
    for (const auto& v : AllValues()) {
        std::string name(v.name);
        // resize cuts as well as pads, so a value name has to stay below 13 characters to be shown
        // whole with a space after it.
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
    t += "\ncommand values:\n";
    for (const auto& o : CommandValueOptions())
        t += UsageLine("  " + std::string(o.name) + " " + std::string(o.value), o.help, 22, "  ");
    t += "0x55AA and 0xA55A are kv52ctl's own choice: set the values of your module's manual,\n"
         "with these options or KV52_RESTART_VALUE and KV52_RESET_VALUE (the options win).\n";
    return t;
}

int RunCli(const std::vector<std::string>& args, CliEnv& env) {
    try {
        const Args a = ParseArgs(args);
        // This comes before the command lookup, so --help works without a command. Help that was
        // asked for goes to stdout with exit code 0; an empty command line gets the same text on
        // stderr with the usage code.
        if (a.has("--help") || args.empty()) {
            (args.empty() ? env.err : env.out) << UsageText();
            return args.empty() ? kExitUsage : kExitOk;
        }
        const CommandDef* command = FindCommand(a.command);
        if (!command) throw UsageError{"no command given (see kv52ctl --help)"};
        // "auto" is no number of milliseconds: the command reads it itself.
        Args forSettings = a;
        // Only the copy loses the option. The command is handed the untouched `a` and can still
        // see that "auto" was given, while ReadSettings treats the timeout as not given.
        if (command->timeoutAuto && a.get("--timeout") == "auto")
            forSettings.opts.erase("--timeout");
        Settings s = ReadSettings(forSettings);
        ReadCommandValues(a, env.environment, s);
        // A --csv switch (dump's) asks for CSV on stdout; watch's --csv names a file.
        const OptionDef* csv = command->option("--csv");
        const bool csvOut = csv && csv->value.empty() && a.has("--csv");
        // --json wins when both switches are given.
        OutputWriter out(env.out, s.json ? Format::Json : csvOut ? Format::Csv : Format::Text);
        Context c{env, a, s, out};
        return command->run(c);
    } catch (const UsageError& e) {
        env.err << "kv52ctl: " << e.message << "\n";
        return kExitUsage;
    }
}

}  // namespace kv52::cli
