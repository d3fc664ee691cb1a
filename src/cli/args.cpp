#include "cli/args.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "cli/commands.h"
#include "module/register_map.h"

namespace kv52::cli {

namespace {

bool NegativeNumber(const std::string& t) {
    return t.size() > 1 && t[0] == '-' &&
           (std::isdigit(static_cast<unsigned char>(t[1])) || t[1] == '.');
}

// Every option of the table. An option two commands spell differently (--csv: a switch for
// dump, a FILE for watch) takes the form of the command given, else its first form.
void Declare(CLI::App& app, const CommandDef* given) {
    const auto declare = [&app](const OptionDef& o) {
        const std::string name(o.name);
        if (app.get_option_no_throw(name)) return;
        if (o.value.empty())
            app.add_flag(name);
        else
            app.add_option(name)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    };
    app.add_flag("-h,--help");
    for (const auto& o : GlobalOptions()) declare(o);
    for (const auto& o : CommandValueOptions()) declare(o);
    if (given)
        for (const auto& o : given->options) declare(o);
    for (const auto& c : Commands())
        for (const auto& o : c.options) declare(o);
}

// The words CLI11 gets: every option checked and with its value as the next word. CLI11 would
// take "--" as the end of options, read "-.5" as an option, treat "--port=" as wanting the next
// word and accept "--verbose=true"; kv52ctl has always refused or read these otherwise.
std::vector<std::string> Checked(const CLI::App& app, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& t = args[i];
        if (!(t.size() > 2 && t.rfind("--", 0) == 0)) {
            if (t != "-h" && t.size() > 1 && t[0] == '-' && !NegativeNumber(t))
                throw UsageError{"unknown option " + t};
            words.push_back(t);
            continue;
        }
        std::string name = t;
        std::optional<std::string> value;
        if (const auto eq = t.find('='); eq != std::string::npos) {
            name = t.substr(0, eq);
            value = t.substr(eq + 1);
        }
        const CLI::Option* o = app.get_option_no_throw(name);
        if (!o) throw UsageError{"unknown option " + name};
        const bool valued = o->get_items_expected_min() > 0;
        if (valued && !value) {
            if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
            value = args[++i];
        }
        if (!valued && value) throw UsageError{name + " takes no value"};
        words.push_back(name);
        if (valued) words.push_back(*value);
    }
    return words;
}

}  // namespace

Args ParseArgs(const std::vector<std::string>& args) {
    Args a;
    // The first word naming a command is the command, wherever it stands.
    const CommandDef* given = nullptr;
    for (const auto& t : args)
        if ((given = FindCommand(t))) break;
    if (given) a.command = given->name;

    CLI::App app;
    app.set_help_flag();
    app.allow_extras();  // no positional is declared: the arguments come back in order
    Declare(app, given);
    std::vector<std::string> words = Checked(app, args);
    std::reverse(words.begin(), words.end());
    try {
        app.parse(words);
    } catch (const CLI::ParseError& e) {
        throw UsageError{e.what()};  // not reached: Checked refuses first
    }
    a.positional = app.remaining();
    if (!a.positional.empty() && a.positional.front() == a.command)
        a.positional.erase(a.positional.begin());
    for (const CLI::Option* o : app.get_options()) {
        if (o->count() == 0) continue;
        a.opts[o->get_name()] =
            o->get_items_expected_min() > 0 ? o->results().back() : std::string();
    }

    // Options that belong to some commands only, in name order.
    std::set<std::string> own;
    for (const auto& c : Commands())
        for (const auto& o : c.options) own.insert(std::string(o.name));
    if (given)
        for (const auto& option : own)
            if (a.has(option) && !given->option(option))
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

void NeedPositionals(const Args& a, std::size_t n) {
    if (a.positional.size() > n)
        throw UsageError{"unexpected argument \"" + a.positional[n] + "\""};
}

}  // namespace kv52::cli
