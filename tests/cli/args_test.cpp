// The command line against the command table: which options a command takes, and the words
// kv52ctl reads differently from CLI11's defaults.
#include "cli/args.h"

#include <gtest/gtest.h>

#include "cli/commands.h"

namespace kv52::cli::test {
namespace {

// Runs ParseArgs only for its verdict: the message of the UsageError it throws, or "" when the
// line parses. Any other exception passes through and fails the calling test, so it can't be
// mistaken for a refusal.
std::string ErrorOf(const std::vector<std::string>& args) {
    try {
        ParseArgs(args);
    } catch (const UsageError& e) {
        return e.message;
    }
    return "";
}

// Tries each option in the table with each command, so a new row in Commands() is covered without
// touching this test. An option that several commands list is tried once per owner; the repeats do
// no harm.
TEST(CommandTableTest, EachCommandTakesItsOwnOptionsAndRefusesTheOthers) {
    for (const CommandDef& owner : Commands())
        for (const OptionDef& o : owner.options)
            for (const CommandDef& c : Commands()) {
                std::vector<std::string> args = {std::string(c.name), std::string(o.name)};
                // A "1" follows unless this command takes the option as a plain switch. The null
                // test has to come first, because option() yields nothing for a command that
                // doesn't list the option. In that case the "1" may end up a stray word, and the
                // expected refusal is still the one about the option.
                if (!c.option(o.name) || !c.option(o.name)->value.empty()) args.push_back("1");
                // The empty string for a command's own option also shows what ParseArgs leaves
                // unjudged. "1" passes whatever the option means, and a command that needs further
                // words parses without them.
                const std::string expected =
                    c.option(o.name)
                        ? ""
                        : std::string(o.name) + " does not go with " + std::string(c.name);
                EXPECT_EQ(ErrorOf(args), expected) << c.name << " " << o.name;
            }
}

// --help lays the table out as the tool always has: options from column 20, commands from
// column 34, a long synopsis with its summary on the next line.
TEST(CommandTableTest, UsageLinesKeepTheirColumns) {
    // One string from "options:" to "values:" pins the order, the spacing and the blank lines
    // together. Text before and after it can change freely. A new option or command, or a reworded
    // summary, has to be copied here exactly.
    const std::string block =
        "options:\n"
        "  --port P          COM number from `kv52ctl ports` (3 or COM3), or a device path\n"
        "  --baud RATE       line rate in bit/s (default 9600)\n"
        "  --parity none|odd|even   (default none)\n"
        "  --stop 1|2        stop bits (default 1)\n"
        "  --station 0-247   module address (default 1; 0 reaches every module)\n"
        "  --timeout MS      wait for a reply this long (default 500)\n"
        "  --retries N       further attempts after no reply or a bad reply (default 1)\n"
        "  --verbose         every frame in and out, in hex with a timestamp, on stderr\n"
        "  --json            machine-readable output\n"
        "\n"
        "commands:\n"
        "  ports                           COM numbers, device paths, whether each opens\n"
        "  get NAME [--ch N | --all]       read a value\n"
        "  set NAME VALUE [--ch N | --all] [--force]\n"
        "                                  write a value (--all: all 32 channels)\n"
        "  dump [--json | --csv]           every value of the module and of all channels\n"
        "  restart                         restart the module\n"
        "  reset-comm                      reset station and line to 1, 9600 8N1\n"
        "                                  (the module takes it within 2 s after power-up)\n"
        "  scan [--ports A-B] [--bauds LIST]  find the port and rate a module answers at\n"
        "  watch NAME [--ch N | --all] --interval S [--csv FILE] [--count N]\n"
        "                                  read periodically until interrupted (Ctrl-C)\n"
        "  raw \"HEX TOKENS\"                send a request (CRC appended), print the reply\n"
        "  save FILE [--note TEXT]         read the whole module into a profile FILE\n"
        "  diff FILE                       the values where the module and a profile differ\n"
        "  apply FILE [--dry-run] [--include-comm] [--restart] [--force]\n"
        "                                  write what differs from a profile, read it back\n"
        "  bus scan [--stations A-B] [--bauds LIST] [--timeout MS|auto]\n"
        "                                  find every module: station, rate, ID\n"
        "                                  (Ctrl-C lists what was found so far)\n"
        "  commission --station N [--baud R] [--profile FILE] [--wait S] [--force]\n"
        "                                  set the one module switched on: station and\n"
        "                                  line, directly or by the reset at power-up\n"
        "\n"
        "values:\n";
    EXPECT_NE(UsageText().find(block), std::string::npos) << UsageText();
}

struct GrammarCase {
    // Becomes the suffix of the test's name, so it has to be unique and made of letters and
    // digits; GoogleTest rejects spaces and dashes there.
    const char* name;
    std::vector<std::string> args;
    const char* error;  // "" for a line that parses
    // The words left once the command and the options are taken out: "get temp" leaves {"temp"}.
    // For a case with an error this field and opts aren't looked at, which is why both have
    // defaults.
    std::vector<std::string> positional = {};
    // A switch is stored with an empty value, which is also what "--port=" gives. Being a map, it
    // holds one value per option, so a repeated option shows only the one that counted.
    std::map<std::string, std::string> opts = {};
};

class GrammarTest : public ::testing::TestWithParam<GrammarCase> {};

// Parses the line twice, first for the message and then for the result. The return in between is
// needed: in a case that expects an error the second ParseArgs would throw out of the test.
TEST_P(GrammarTest, ReadsTheLineAsKv52ctlAlwaysHas) {
    const GrammarCase& c = GetParam();
    EXPECT_EQ(ErrorOf(c.args), c.error);
    if (*c.error) return;
    const Args a = ParseArgs(c.args);
    EXPECT_EQ(a.positional, c.positional);
    EXPECT_EQ(a.opts, c.opts);
}

using V = std::vector<std::string>;
// Several cases depend on which rule comes first. The command decides what --csv means: watch
// takes "log.csv" as its value, while dump sees a switch and keeps "log.csv" as a positional word.
// An unknown option is reported before a misplaced one, even if it stands later in the line, as in
// "dump --ch 1 --speed". Of several misplaced options the first by name is reported: "scan
// --interval 1 --ch 2" complains about --ch.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrammarTest,
    ::testing::Values(
        GrammarCase{"OptionsOnBothSidesOfTheCommand",
                    V{"--ch", "3", "get", "temp", "--port=/dev/x", "--verbose"},
                    "",
                    {"temp"},
                    {{"--ch", "3"}, {"--port", "/dev/x"}, {"--verbose", ""}}},
        GrammarCase{"LastOfARepeatedOptionCounts",
                    V{"--station", "3", "get", "id", "--station", "1"},
                    "",
                    {"id"},
                    {{"--station", "1"}}},
        GrammarCase{"NegativeNumbersAreArguments",
                    V{"set", "offset", "-.5", "--ch", "-1"},
                    "",
                    {"offset", "-.5"},
                    {{"--ch", "-1"}}},
        GrammarCase{"AValueIsTheNextWordWhateverItIs",
                    V{"--port", "--verbose", "get"},
                    "",
                    {},
                    {{"--port", "--verbose"}}},
        GrammarCase{
            "EmptyValueAfterEquals", V{"--port=", "get", "id"}, "", {"id"}, {{"--port", ""}}},
        GrammarCase{"ShortHelp", V{"-h", "get"}, "", {}, {{"--help", ""}}},
        GrammarCase{"CommandWordOnlyOnce", V{"get", "get"}, "", {"get"}},
        GrammarCase{
            "CsvIsAFileForWatch", V{"watch", "--csv", "log.csv"}, "", {}, {{"--csv", "log.csv"}}},
        GrammarCase{
            "CsvIsASwitchForDump", V{"dump", "--csv", "log.csv"}, "", {"log.csv"}, {{"--csv", ""}}},
        GrammarCase{"DoubleDashIsNoEndOfOptions", V{"get", "--", "id"}, "unknown option --"},
        GrammarCase{"ThreeDashes", V{"---x", "get"}, "unknown option ---x"},
        GrammarCase{"SingleDashLetters", V{"-v", "get"}, "unknown option -v"},
        GrammarCase{"UnknownBeforeAMisplacedOption", V{"dump", "--ch", "1", "--speed"},
                    "unknown option --speed"},
        GrammarCase{"SwitchWithAValue", V{"--verbose=true", "get"}, "--verbose takes no value"},
        GrammarCase{"SwitchWithAnEmptyValue", V{"--json=", "get"}, "--json takes no value"},
        GrammarCase{"ValueMissingAtTheEnd", V{"get", "--port"}, "--port needs a value"},
        GrammarCase{"MisplacedOptionsInNameOrder", V{"scan", "--interval", "1", "--ch", "2"},
                    "--ch does not go with scan"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv52::cli::test
