// kv52ctl's command line as words: the command, its positional arguments and the options given,
// checked against the command table (cli/commands.h). The values themselves are checked where
// they are used, in the order the tool has always reported them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv52::cli {

// A command line kv52ctl cannot act on: exit code 2 with the message.
struct UsageError {
    std::string message;
};

struct Args {
    std::string command;  // empty when no word names a command
    std::vector<std::string> positional;
    std::map<std::string, std::string> opts;  // option -> value ("" for flags)

    bool has(const std::string& o) const { return opts.count(o) != 0; }
    std::optional<std::string> get(const std::string& o) const {
        const auto it = opts.find(o);
        if (it == opts.end()) return std::nullopt;
        return it->second;
    }
};

// Options anywhere on the line, as --name VALUE or --name=VALUE; the last of a repeated option
// counts; -h is --help; "-5" and "-.5" are arguments. Throws UsageError for an unknown option,
// a missing or unwanted value, and an option of another command.
Args ParseArgs(const std::vector<std::string>& args);

// A whole number in [lo, hi]; `what` names the option in the message.
long ParseInt(const std::string& text, const std::string& what, long lo, long hi);

// Refuses positional arguments beyond the first n.
void NeedPositionals(const Args& a, std::size_t n);

}  // namespace kv52::cli
