/*
 * Checks how the simulator's command line, its bus power commands and its listen addresses are
 * turned into settings or refused. Split cuts a command line into words for ParseSimOptions, whose
 * result carries options on success and an error text on refusal. A refused line leaves options
 * empty, so it must be tested before it is read through. Cases that differ only in their text are
 * kept as table rows, and no state is shared between tests.
 */
#include "sim/sim_options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kv52::sim {
namespace {

// Words end at white space and quotes mean nothing, so no value can hold a space. An empty value
// can't be a word either, so the tables write it with an equals sign, as in --link=.
std::vector<std::string> Split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(SimOptions, DefaultsAreTheFactorySettings) {
    const auto r = ParseSimOptions({});
    ASSERT_TRUE(r.options);
    EXPECT_EQ(r.options->model.line, LineSettings{});
    EXPECT_EQ(r.options->model.line.rate(), 9600);
    EXPECT_FALSE(r.options->seedGiven);
    EXPECT_FALSE(r.options->turnaroundUs);
    EXPECT_TRUE(r.options->link.empty());
}

TEST(SimOptions, EveryOptionIsTaken) {
    // Mixes both spellings, --baud=115200 with an equals sign and others with a space; --echo
    // stands without a value.
    const auto r = ParseSimOptions(
        Split("--station 17 --baud=115200 --parity even --stop 2 --seed 99 --sensor-error 1,32,5 "
              "--link /tmp/x --state s.json --traffic t.log --turnaround 7 --reply-delay 50 "
              "--split-gap 30 --noise 4 --echo --corrupt-every 3 --drop-every 5"));
    ASSERT_TRUE(r.options) << r.error;
    const SimOptions& o = *r.options;
    // The second field is a code, not the rate: 115200 gives 11, while 9600 gives 5 and 19200
    // gives 6 in the bus tests below.
    EXPECT_EQ(o.model.line, (LineSettings{17, 11, 2, 2}));
    EXPECT_EQ(o.model.seed, 99u);
    EXPECT_TRUE(o.seedGiven);
    // Channels count from 1 on the command line and from 0 in the array, so 1,32,5 sets entries 0,
    // 31 and 4; the list need not be sorted.
    EXPECT_TRUE(o.model.sensorError[0] && o.model.sensorError[4] && o.model.sensorError[31]);
    EXPECT_FALSE(o.model.sensorError[1]);
    EXPECT_EQ(o.link, "/tmp/x");
    EXPECT_EQ(o.stateFile, "s.json");
    EXPECT_EQ(o.trafficFile, "t.log");
    // Given in milliseconds but kept in microseconds, so 7 becomes 7000.
    EXPECT_EQ(o.turnaroundUs, 7000u);
    EXPECT_EQ(o.faults.replyDelayMs, 50u);
    EXPECT_EQ(o.faults.splitGapMs, 30u);
    EXPECT_EQ(o.faults.noiseBytes, 4u);
    EXPECT_TRUE(o.faults.echo);
    EXPECT_EQ(o.faults.corruptEvery, 3u);
    EXPECT_EQ(o.faults.dropEvery, 5u);
}

TEST(SimOptions, HelpIsRecognised) {
    EXPECT_TRUE(ParseSimOptions({"--help"}).options->help);
    EXPECT_NE(SimUsage().find("--sensor-error"), std::string::npos);
}

// args is a whole command line for Split; inMessage is a piece the error must contain, so the rest
// of the wording may change.
struct Refused {
    const char* args;
    const char* inMessage;
};

// GoogleTest finds this through the namespace of Refused and shows the command line for a failing
// row, not the raw bytes of the struct.
void PrintTo(const Refused& r, std::ostream* os) {
    *os << r.args;
}

class SimOptionsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(SimOptionsRefused, WithAClearMessage) {
    const auto r = ParseSimOptions(Split(GetParam().args));
    EXPECT_FALSE(r.options);
    EXPECT_NE(r.error.find(GetParam().inMessage), std::string::npos) << r.error;
}

// Ranges are probed just outside their ends, as with 0 and 248 for stations 1 to 247. Empty list
// items (1,,2 and a trailing comma) are refused, and so is --station next to --module. Test names
// carry the row's index, so a row added in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Values, SimOptionsRefused,
    ::testing::Values(
        Refused{"--station 0", "1 to 247"}, Refused{"--station 248", "1 to 247"},
        Refused{"--station 1x", "'1x'"}, Refused{"--station -1", "1 to 247"},
        Refused{"--baud 9601", "9600"}, Refused{"--baud 300", "115200"},
        Refused{"--parity mark", "none, odd or even"}, Refused{"--stop 1.5", "1 or 2"},
        Refused{"--seed abc", "--seed"}, Refused{"--sensor-error 0", "1 to 32"},
        Refused{"--sensor-error 33", "1 to 32"}, Refused{"--sensor-error 1,,2", "1 to 32"},
        Refused{"--sensor-error 1,", "1 to 32"}, Refused{"--corrupt-every 0", "1 to"},
        Refused{"--drop-every 0", "1 to"}, Refused{"--turnaround 60001", "60000"},
        Refused{"--noise", "needs a value"}, Refused{"--frobnicate", "unknown option"},
        Refused{"--echo=1", "unknown option"}, Refused{"/dev/ttyS0", "unknown option"},
        Refused{"--link=", "a path"}, Refused{"--module baud=9600", "station=N"},
        Refused{"--module station=3,speed=9600", "station=N"},
        Refused{"--module station=0", "station= a station address from 1 to 247"},
        Refused{"--module station=3,baud=300", "baud= one of"},
        Refused{"--module station=3,seed=x", "seed="},
        Refused{"--module station=3,power=maybe", "power= off or on"},
        Refused{"--module station=3 --station 4", "inside each --module"},
        Refused{"--control=", "a path"}, Refused{"--restart-value 65536", "0 to 65535"},
        Refused{"--restart-value -1", "0 to 65535"}, Refused{"--reset-value 0x", "0x55AA"},
        Refused{"--reset-value 0xG1", "'0xG1' for --reset-value"},
        Refused{"--reset-value 55AA", "in hex as 0x55AA"}, Refused{"--restart-value=", "0 to"}));

TEST(SimOptions, CommandValuesInHexOrDecimal) {
    EXPECT_EQ(ParseSimOptions({}).options->model.commands, regs::CommandValues{});
    const auto r =
        ParseSimOptions(Split("--restart-value 0x12aB --reset-value 65535 --module station=2"));
    ASSERT_TRUE(r.options) << r.error;
    // Hex digits may be in either case, and 65535 is the top of the range, equal to 0xFFFF. Unlike
    // --station, these options may stand next to --module.
    EXPECT_EQ(r.options->model.commands, (regs::CommandValues{0x12AB, 0xFFFF}));
    EXPECT_NE(SimUsage().find("--restart-value"), std::string::npos);
    EXPECT_NE(SimUsage().find("--reset-value"), std::string::npos);
}

TEST(SimOptionsBus, ModulesKeepTheirOrderAndOwnSettings) {
    const auto r = ParseSimOptions(Split(
        "--seed 7 --module station=3 --module station=5,baud=19200,parity=even,stop=2,seed=9"));
    ASSERT_TRUE(r.options) << r.error;
    const SimOptions& o = *r.options;
    ASSERT_EQ(o.modules.size(), 2u);
    EXPECT_EQ(o.modules[0].line, (LineSettings{3, 5, 0, 0}));
    EXPECT_EQ(o.modules[1].line, (LineSettings{5, 6, 2, 2}));
    // The module's own seed=9 wins over the --seed 7 given for the whole line.
    EXPECT_EQ(ModuleSeed(o, 1), 9u);
    EXPECT_NE(ModuleSeed(o, 0), ModuleSeed(o, 2)) << "modules without a seed differ";
}

TEST(SimOptionsBus, AModuleMayStartSwitchedOff) {
    const auto r = ParseSimOptions(
        Split("--module station=3 --module station=1,power=off --module station=4,power=on"));
    ASSERT_TRUE(r.options) << r.error;
    ASSERT_EQ(r.options->modules.size(), 3u);
    EXPECT_FALSE(r.options->modules[0].off);
    EXPECT_TRUE(r.options->modules[1].off);
    EXPECT_EQ(r.options->modules[1].line, (LineSettings{1, 5, 0, 0}));
    EXPECT_FALSE(r.options->modules[2].off);
}

// kind and module are compared only for rows that parse, so refused rows leave them zero.
struct PowerRow {
    const char* line;
    bool ok;
    PowerCommand::Kind kind;
    std::size_t module;
};

TEST(SimOptionsBus, PowerCommandsNameAModuleOfTheBus) {
    const PowerRow rows[] = {
        {"power-off 1", true, PowerCommand::Off, 1},
        {"power-on 3", true, PowerCommand::On, 3},
        {"power-cycle 2", true, PowerCommand::Cycle, 2},
        {"power-off 4", false, {}, 0},
        {"power-off 0", false, {}, 0},
        {"power-off", false, {}, 0},
        {"reboot 1", false, {}, 0},
        {"power-on 1x", false, {}, 0},
    };
    for (const PowerRow& row : rows) {
        std::string error;
        // The 3 is the number of modules on the bus. Modules count from 1, so 3 is accepted and
        // comes back as 3, while 0 and 4 are refused.
        const auto c = ParsePowerCommand(row.line, 3, error);
        EXPECT_EQ(c.has_value(), row.ok) << row.line;
        if (c) {
            EXPECT_EQ(c->kind, row.kind) << row.line;
            EXPECT_EQ(c->module, row.module) << row.line;
        } else {
            EXPECT_NE(error.find(row.line), std::string::npos) << error;
        }
    }
}

struct ListenRow {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
};

TEST(SimOptionsListen, AddressesWithAndWithoutHost) {
    const ListenRow rows[] = {
        {"127.0.0.1:5020", true, "127.0.0.1", 5020},
        {":5020", true, "127.0.0.1", 5020},
        {"5020", true, "127.0.0.1", 5020},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:502", true, "0.0.0.0", 502},
        {"localhost:65535", true, "localhost", 65535},
        {"[::1]:5020", true, "::1", 5020},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:50x", false, "", 0},
        {"", false, "", 0},
        {"host name:5020", false, "", 0},
        {"[]:5020", false, "", 0},
        {"[::1]5020", false, "", 0},
    };
    for (const ListenRow& row : rows) {
        const auto a = ParseListenAddress(row.text);
        EXPECT_EQ(a.has_value(), row.ok) << row.text;
        if (a) {
            EXPECT_EQ(a->host, row.host) << row.text;
            EXPECT_EQ(a->port, row.port) << row.text;
        }
    }
}

TEST(SimOptionsListen, FramingNeedsListenAndTakesTwoWords) {
    auto r = ParseSimOptions(Split("--listen :0 --framing modbus-tcp"));
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(r.options->framing, Framing::ModbusTcp);
    r = ParseSimOptions(Split("--listen 5020"));
    ASSERT_TRUE(r.options) << r.error;
    EXPECT_EQ(r.options->framing, Framing::Rtu);
    EXPECT_FALSE(ParseSimOptions({}).options->listen);
    // In turn: framing without --listen, an unknown framing word, a port above 65535, --listen
    // given twice, and --listen without its address.
    for (const char* bad : {"--framing rtu", "--listen :0 --framing ascii", "--listen 70000",
                            "--listen :0 --listen :1", "--listen"}) {
        r = ParseSimOptions(Split(bad));
        EXPECT_FALSE(r.options) << bad;
        EXPECT_FALSE(r.error.empty()) << bad;
    }
}

}  // namespace
}  // namespace kv52::sim
