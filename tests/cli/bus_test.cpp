// bus scan and commission in virtual time: modules of the simulator's own model on the
// recording serial library, each hearing only its rate and stop bits, replies to address 0
// mixed on the line, power switched on at a given moment.
#include "bus/bus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "cli/cli.h"
#include "fake_bus.h"
#include "fakes.h"
#include "module/profile.h"

namespace kv52::cli::test {

using namespace kv52::bus;
using bus::test::FakeBus;
using bus::test::ModuleAt;
namespace {

// What one command line left behind: the exit code and the two output streams, kept apart so that
// a test can tell results from messages.
struct RunResult {
    int code;
    std::string out;
    std::string err;
};

// Runs whole kv52ctl command lines against modules on a fake line. The clock is declared first
// because the library, the sleeper and the bus are built on it and have to be destroyed before it.
// Modules are added before run(); afterwards the test reads lib and bus to see what was sent and
// what the modules became.
class BusTest : public ::testing::Test {
  public:
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    VirtualSleeper sleeper{clock};
    FakeBus bus{lib, clock};
    // Stands in for Ctrl-C. The environment asks it through the fixture on each call, so a test
    // may assign a new condition at any time before run().
    std::function<bool()> interrupted = [] { return false; };

    // Port 1 has to match the "--port 1" that run() adds and the port table it offers; otherwise
    // the commands would have no line to open.
    void SetUp() override { lib.setOpenable({1}); }

    RunResult run(std::vector<std::string> args) {
        std::ostringstream out, err;
        const PortTable table{{{1, "/dev/ttyFAKE0"}}};
        CliEnv env{out,
                   err,
                   clock,
                   sleeper,
                   [table](std::string*) { return table; },
                   [this](const PortTable&) -> std::unique_ptr<ISerialLib> {
                       // The factory has to give away ownership of a library, but the tests read
                       // lib.written after the command is over. So it hands out a ForwardingLib
                       // built on the fixture's lib, which stays with the fixture.
                       return std::make_unique<ForwardingLib>(lib);
                   },
                   [this] { return interrupted(); },
                   [] { return std::string("T"); }};
        // Put in front of the command word, which the parser allows, so the tests can leave the
        // port out. Their own options may still stand on either side of the command.
        args.insert(args.begin(), {"--port", "1"});
        const int code = RunCli(args, env);
        return {code, out.str(), err.str()};
    }
};

// --- the wait for a silent address ---

struct TimeoutCase {
    LineSettings line;
    // At 9600 8N1 a character is 10 bits, so 8 bytes take 8.33 ms and the gap 3.65 ms; with 20 ms
    // that is 31.98, rounded up to 32. At 1200 with even parity and 2 stop bits a character is 12
    // bits: 80 + 35 + 20 = 135. At 115200 the 23 needs the fixed gap of 1.75 ms that Modbus RTU
    // uses above 19200: 0.69 + 1.75 + 20 = 22.44. A gap of 3.5 characters would give only 21.
    std::uint32_t widestMs;  // before any answer: wire + 3.5 characters + 20 ms
};

class AutoTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// Follows one AutoTimeout through its life: the widest wait, narrowed by an answer, unmoved by a
// faster one, widened again up to the limit. The steps share the object t, so their order matters.
TEST_P(AutoTimeoutTest, StartsWideForAnAdapterAndNarrowsToTheTurnaroundSeen) {
    const TimeoutCase& c = GetParam();
    AutoTimeout t;
    EXPECT_EQ(t.timeoutMs(c.line, 8), c.widestMs);
    const double minimum = WireMs(8, c.line) + FrameGapMs(c.line);
    // Answers 2 ms above the minimum: the wait keeps that and a millisecond and a half.
    t.observe(c.line, 8, static_cast<std::uint32_t>(std::ceil(minimum)) + 2);
    const std::uint32_t narrowed = t.timeoutMs(c.line, 8);
    // For 9600 8N1 the minimum is 11.98 ms, so the answer observed at 12 + 2 = 14 ms has to bring
    // the wait below 22. The next check keeps it at 14 or more, since a shorter wait would miss
    // the very answer just seen.
    EXPECT_LT(narrowed, c.widestMs - 10);
    EXPECT_GE(narrowed, static_cast<std::uint32_t>(std::ceil(minimum)) + 2);
    // A faster answer later does not narrow it below the slowest one seen.
    t.observe(c.line, 8, static_cast<std::uint32_t>(std::ceil(minimum)));
    EXPECT_EQ(t.timeoutMs(c.line, 8), narrowed);
    // Late bytes widen it, never past the adapter's margin.
    for (int i = 0; i < 10; ++i) t.widen();
    EXPECT_EQ(t.timeoutMs(c.line, 8), c.widestMs);
}

INSTANTIATE_TEST_SUITE_P(Rates, AutoTimeoutTest,
                         ::testing::Values(TimeoutCase{{9600, Parity::None, 1}, 32},
                                           TimeoutCase{{115200, Parity::None, 1}, 23},
                                           TimeoutCase{{1200, Parity::Even, 2}, 135},
                                           TimeoutCase{{19200, Parity::None, 2}, 27}));

// Over a network line the wait starts wider by the round trip and a server's buffering, then
// narrows to what the answers show (their turnaround includes the network's), keeping the round
// trip's jitter and a gateway's own wait for the module on top.
TEST(AutoTimeoutNetworkTest, StartsWiderByTheNetworkAndNarrowsToWhatAnswersShow) {
    const LineSettings line{115200, Parity::None, 1};
    const double minimum = WireMs(8, line) + FrameGapMs(line);
    struct Case {
        const char* name;
        double roundTripMs;
        std::uint32_t gatewayMs;
    };
    // The same steps run with and without a gateway wait. The name is streamed into each check,
    // because both cases share one test and a failure would otherwise not say which one it was.
    for (const Case c : {Case{"serial server", 3.2, 0}, Case{"gateway", 3.2, 1500}}) {
        NetLineInfo net;
        net.roundTripMs = c.roundTripMs;
        net.minTimeoutMs = c.gatewayMs;
        AutoTimeout t;
        t.allowNetwork(net);
        // A gateway's own wait takes the place of the 4 ms instead of adding to it: the floor is 4
        // for the serial server and 1500 for the gateway.
        const std::uint32_t floor = std::max<std::uint32_t>(c.gatewayMs, 4);
        // The floor is added after rounding up, as a whole number of milliseconds. Moving it or
        // the allowance across the ceil could shift the expected value by one.
        const std::uint32_t widest =
            static_cast<std::uint32_t>(std::ceil(minimum + 20 + NetAllowanceMs(net))) + floor;
        EXPECT_EQ(t.timeoutMs(line, 8), widest) << c.name;
        EXPECT_EQ(t.widestMs(line, 8), widest) << c.name;
        // Answers 5 ms above the minimum (the round trip and the server's buffering).
        t.observe(line, 8, minimum + 5);
        // The 20 ms margin and the network allowance are gone once an answer is seen, but the
        // floor stays. However fast the answers are, the gateway case therefore never waits less
        // than 1500 ms.
        EXPECT_EQ(
            t.timeoutMs(line, 8),
            static_cast<std::uint32_t>(std::ceil(minimum + 5 + AutoTimeout::kSlackMs)) + floor)
            << c.name;
        // Widening has to climb back to the limit that includes the network's share, not to the
        // narrower one of a local adapter.
        for (int i = 0; i < 10; ++i) t.widen();
        EXPECT_EQ(t.timeoutMs(line, 8), widest) << c.name;
    }
}

// Observes an answer and widens at one rate, then asks at another, so neither the learning nor the
// line setting may touch a timeout the user gave.
TEST(AutoTimeoutFixedTest, AGivenTimeoutIsKeptWhateverComes) {
    AutoTimeout t(250);
    t.observe({9600, Parity::None, 1}, 8, 13);
    t.widen();
    EXPECT_EQ(t.timeoutMs({115200, Parity::None, 1}, 8), 250u);
}

// --- the writes of a commissioning step ---

struct PlanCase {
    const char* name;
    // The six values are consecutive registers from 0x1E (station) to 0x23 (parity index), as the
    // frames below show. An empty vector means the block could not be read.
    std::vector<std::uint16_t> current;  // station, baud index, temp, ID, stop index, parity index
    CommissionTarget target;
    std::vector<std::string> frames;  // payloads in hex
};

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

// The 1 is the address the module still listens at, so the frames begin with 01 even when the
// target is another station. The comparison covers the order of the frames as well as their bytes.
TEST_P(PlanTest, WritesOnlyWhatDiffersInAsFewFramesAsTheMapAllows) {
    const PlanCase& c = GetParam();
    std::vector<std::string> got;
    for (const Bytes& b : PlanLineWrites(1, c.current, c.target))
        got.push_back(codec::GetHEXString(b));
    EXPECT_EQ(got, c.frames);
}

// Neighbouring changes share one frame: "01 10 00 1E 00 02 04 00 09 00 06" writes two registers
// from 0x1E, station 9 and baud index 6 (19200). RateAndParity changes 0x1F and 0x23. One frame
// across both would also write the temperature and ID registers between them, so two single writes
// are expected. With nothing read there is nothing to compare, and both pairs are written in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanTest,
    ::testing::Values(PlanCase{"Nothing", {1, 5, 250, 7, 0, 0}, {1, {9600, Parity::None, 1}}, {}},
                      PlanCase{"StationOnly",
                               {1, 5, 250, 7, 0, 0},
                               {9, {9600, Parity::None, 1}},
                               {"01 06 00 1E 00 09"}},
                      PlanCase{"StationAndRate",
                               {1, 5, 250, 7, 0, 0},
                               {9, {19200, Parity::None, 1}},
                               {"01 10 00 1E 00 02 04 00 09 00 06"}},
                      PlanCase{"StopAndParity",
                               {1, 5, 250, 7, 0, 0},
                               {1, {9600, Parity::Even, 2}},
                               {"01 10 00 22 00 02 04 00 02 00 02"}},
                      PlanCase{"RateAndParity",
                               {1, 5, 250, 7, 0, 0},
                               {1, {115200, Parity::Odd, 1}},
                               {"01 06 00 1F 00 0B", "01 06 00 23 00 01"}},
                      PlanCase{"UnreadBlockWritesAll",
                               {},
                               {247, {9600, Parity::None, 1}},
                               {"01 10 00 1E 00 02 04 00 F7 00 05",
                                "01 10 00 22 00 02 04 00 00 00 00"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A group holds the settings that can be tried within one power-up, here 1500 ms. The eight rates
// with two stop settings each make 16, and the automatic wait is short enough for all of them to
// fit in one group.
TEST(ResetGroupsTest, EverySettingFitsOnePowerUpWithTheAutoWaitAndNotWithALongOne) {
    const std::vector<long> rates = ModuleRates();
    EXPECT_EQ(rates, (std::vector<long>{1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}));
    const auto one = ResetGroups(rates, AutoTimeout(), Parity::None, 1500);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 2 * rates.size());

    const auto several = ResetGroups(rates, AutoTimeout(300), Parity::None, 1500);
    ASSERT_EQ(several.size(), 4u);  // 16 settings, 4 of 301 ms in each 1500 ms
    std::size_t settings = 0;
    // The size limit and the sum work together: four groups of at most 4 settings reach 16 only if
    // each is full, so a setting dropped at a group's edge would show.
    for (const auto& g : several) {
        EXPECT_LE(g.size() * 301, 1500u);
        settings += g.size();
    }
    EXPECT_EQ(settings, 2 * rates.size());
}

// --- bus scan ---

struct ScanCase {
    const char* name;
    std::vector<ModuleAt> modules;
    std::vector<std::string> args;
    int code;
    // The listing cut down to station and rate, with " collision" added where it applies. It is
    // compared as a whole, so the header line and the order of the rows count too.
    std::string out;
    // A piece of text expected on stderr. The default "" is found in any text, so a case that
    // leaves it out checks nothing there.
    std::string err = "";
};

class BusScanTest : public BusTest, public ::testing::WithParamInterface<ScanCase> {};

// Adds the case's modules, scans, and cuts each output line back to the columns that don't depend
// on a module's seed before comparing.
TEST_P(BusScanTest, ListsExactlyTheModulesOnTheLine) {
    const ScanCase& c = GetParam();
    for (const ModuleAt& m : c.modules) bus.add(m);
    std::vector<std::string> args = {"bus", "scan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Only the station and rate columns are compared: IDs come from the seeds.
    std::istringstream lines(r.out);
    std::string line, got;
    while (std::getline(lines, line)) {
        const auto second = line.find('\t', line.find('\t') + 1);
        const auto third = line.find('\t', second + 1);
        // Keeps everything before the second tab, and looks at the third column only to tell a
        // collision: a row of 9, 9600 and "collision" becomes "9\t9600 collision". The header goes
        // through the same cut, which is why the expected texts start with "station\tbaud".
        got += line.substr(0, second) +
               (line.substr(second + 1, third - second - 1) == "collision" ? " collision" : "") +
               "\n";
    }
    EXPECT_EQ(got, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

// With no rate named, silence at address 0 ends the scan, as "None" shows. Naming a rate makes it
// ask the stations one by one, even if address 0 stays silent. Rows come by rate first and then by
// station, so 180 at 1200 is listed before 3 at 9600. Module 101 runs with 2 stop bits and is
// found without --stop, while "--stop 2" leaves out station 6, which runs with 1.
INSTANTIATE_TEST_SUITE_P(
    Buses, BusScanTest,
    ::testing::Values(
        ScanCase{"None", {}, {}, kExitNoReply, "station\tbaud\n", "no rate answered address 0"},
        ScanCase{"NoneAtANamedRate",
                 {},
                 {"--bauds", "9600"},
                 kExitNoReply,
                 "station\tbaud\n",
                 "no module answered at stations 1-247 at 9600/1"},
        ScanCase{"OneAt247", {{247, 19200}}, {}, kExitOk, "station\tbaud\n247\t19200\n"},
        ScanCase{"FiveAtMixedRates",
                 {{3, 9600}, {47, 19200}, {101, 115200, 2}, {180, 1200}, {247, 57600}},
                 {},
                 kExitOk,
                 "station\tbaud\n180\t1200\n3\t9600\n47\t19200\n247\t57600\n101\t115200\n"},
        ScanCase{"TwoSharingAStation",
                 {{5, 9600}, {9, 9600}, {9, 9600}},
                 {"--bauds", "9600"},
                 kExitOk,
                 "station\tbaud\n5\t9600\n9\t9600 collision\n",
                 "station 9 at 9600 8N1: replies fail the CRC or disagree"},
        ScanCase{"StationRange",
                 {{3, 9600}, {12, 9600}, {30, 9600}},
                 {"--bauds", "9600", "--stations", "10-20"},
                 kExitOk,
                 "station\tbaud\n12\t9600\n"},
        ScanCase{"TwoStopBitsNamed",
                 {{4, 4800, 2}, {6, 4800, 1}},
                 {"--bauds", "4800", "--stop", "2"},
                 kExitOk,
                 "station\tbaud\n4\t4800\n"},
        ScanCase{"PymodbusLikeSilenceAtAddressZeroIsSweptWhenNamed",
                 {{8, 9600}},
                 {"--bauds", "9600,19200", "--stations", "1-10"},
                 kExitOk,
                 "station\tbaud\n8\t9600\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// This and the following TEST_F tests use a fixture that also serves TEST_P. They have no
// parameter, so they must not call GetParam(), which aborts outside a TEST_P.
TEST_F(BusScanTest, ASlowModuleIsAskedAgainWithAWiderWait) {
    // Answers to address 0 come at once, its own 8 ms later than the narrowed wait allows.
    bus.add({3, 9600});
    bus.add({10, 9600, 1, 8});
    const RunResult r = run({"bus", "scan", "--bauds", "9600", "--stations", "1-20"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    // The newline and the tabs around the numbers make this match a whole row: without the newline
    // in front, a station ending in 10, such as 110, would match as well.
    EXPECT_NE(r.out.find("\n10\t9600\t"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n3\t9600\t"), std::string::npos) << r.out;
}

// Station 20 is the end of the range, so no later request follows during which its late answer
// could be noticed. The scan has to allow for it before it finishes. Module 2 is there to answer
// in time and narrow the wait first.
TEST_F(BusScanTest, ALateAnswerOfTheLastStationIsNotLost) {
    bus.add({2, 115200});
    bus.add({20, 115200, 1, 6});
    const RunResult r = run({"bus", "scan", "--bauds", "115200", "--stations", "1-20"});
    EXPECT_NE(r.out.find("\n20\t115200\t"), std::string::npos) << r.out;
}

// Naming one rate and one stop setting keeps this to a single sweep, which the factor 247 relies
// on.
TEST_F(BusScanTest, TheSweepTakesTheWireTimeAndLittleMore) {
    bus.add({5, 9600});
    const std::uint64_t start = clock.now();
    const RunResult r = run({"bus", "scan", "--bauds", "9600", "--stop", "1"});
    ASSERT_EQ(r.code, kExitOk) << r.err;
    // 247 requests of 8 bytes (8.3 ms) and 3.5 characters (3.6 ms) each: 2.95 s at the least.
    const double limit =
        247 * (WireMs(8, {9600, Parity::None, 1}) + FrameGapMs({9600, Parity::None, 1}));
    // The limit is about 2.96 s plus 3 ms a station, 3.7 s in all. At the widest wait for this
    // rate, 32 ms, the 247 stations would take 7.9 s, so the check fails if the answer of station
    // 5 does not narrow the wait.
    EXPECT_LT(static_cast<double>(clock.now() - start), limit + 247 * 3.0);
}

TEST_F(BusScanTest, InterruptedItListsWhatWasFoundSoFar) {
    bus.add({3, 9600});
    bus.add({200, 9600});
    // Sixty requests are enough to get past station 3 but far too few to reach 200. The count
    // covers whatever the bus has been asked, not only the stations of the sweep, so the message
    // is checked without the number of the station where it stopped.
    interrupted = [this] { return bus.requests > 60; };
    const RunResult r = run({"--json", "bus", "scan", "--bauds", "9600"});
    // An interrupted scan that found something still counts as a success; only "complete":false in
    // the output tells that the list may be short.
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_NE(r.out.find("{\"complete\":false,\"modules\":[{\"station\":3,\"baud\":9600,"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\"station\":200"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("interrupted at 9600 8N1, station"), std::string::npos) << r.err;
}

// The last case shows that "auto" is a value for bus scan, not for get, although both take
// --timeout.
TEST_F(BusScanTest, RefusesWhatItCannotScan) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"bus"}, "bus takes a word: bus scan"},
        {{"bus", "find"}, "bus takes a word: bus scan"},
        {{"bus", "scan", "--stations", "0-10"}, "--stations must be a whole number from 1 to 247"},
        {{"bus", "scan", "--stations", "9-3"}, "--stations A-B needs A <= B"},
        {{"bus", "scan", "--stations", "1-248"}, "from 1 to 247"},
        {{"bus", "scan", "--bauds", "56000"}, "cannot run at 56000"},
        {{"bus", "scan", "--timeout", "soon"}, "--timeout must be"},
        {{"get", "id", "--timeout", "auto"}, "--timeout must be"},
    };
    for (const auto& [args, text] : cases) {
        const RunResult r = run(args);
        EXPECT_EQ(r.code, kExitUsage) << args.back();
        EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    }
    // lib belongs to the fixture and collects the writes of all the runs above, so one check after
    // the loop covers every case.
    EXPECT_TRUE(lib.written.empty());
}

// --- commission ---

class CommissionTest : public BusTest {
  public:
    // The module's settings after the command, read from the model.
    std::string active(std::size_t i = 0) const {
        const sim::LineSettings& l = bus.model(i).activeLine();
        // Builds text such as "12 38400 NONE 1.0": station, rate, parity, stop bits. The last two
        // are the entries of the register tables at the indexes the model holds, hence the
        // capitals and the "1.0".
        return std::to_string(l.station) + " " + std::to_string(l.rate()) + " " +
               std::string(regs::kParityEntries[static_cast<std::size_t>(l.parityIndex)]) + " " +
               std::string(regs::kStopEntries[static_cast<std::size_t>(l.stopIndex)]);
    }
};

struct CommissionCase {
    const char* name;
    // The module as it is before the command. The values in order are station, rate, stop bits,
    // extra delay of its answers in ms, and when it is switched on; the last three may be left
    // out.
    ModuleAt module;
    std::vector<std::string> args;
    std::string active;  // the module's settings afterwards
    std::string said;
    std::string out;  // station and rate printed
};

class CommissionCaseTest : public CommissionTest,
                           public ::testing::WithParamInterface<CommissionCase> {};

// Checks the result from three sides: the settings the model runs at, the messages that tell which
// way the module was reached, and the station and rate the command prints at the end.
TEST_P(CommissionCaseTest, TurnsTheModuleIntoTheStationAsked) {
    const CommissionCase& c = GetParam();
    bus.add(c.module);
    std::vector<std::string> args = {"commission"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(active(), c.active);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\t', r.out.find('\t') + 1)), c.out);
}

// There are two ways to the goal. A module that already answers is set directly from where it is,
// here from 19200 to 38400. One switched on during the wait is caught by the communication reset,
// tried at the possible settings. What the options leave out becomes 9600, no parity, 1 stop bit,
// whatever the module had before: the one at 1200 ends at 9600.
INSTANTIATE_TEST_SUITE_P(
    Modules, CommissionCaseTest,
    ::testing::Values(CommissionCase{"AnsweringAtAKnownRate",
                                     {7, 19200},
                                     {"--station", "12", "--baud", "38400"},
                                     "12 38400 NONE 1.0",
                                     "the module answers at 19200 8N1, station 7",
                                     "12\t38400"},
                      CommissionCase{"SwitchedOnAtAnUnknownRate",
                                     {9, 57600, 2, 0, 4000},
                                     {"--station", "30", "--baud", "19200", "--parity", "even"},
                                     "30 19200 EVEN 1.0",
                                     "the module took the communication reset at 57600 8N2",
                                     "30\t19200"},
                      CommissionCase{"SwitchedOnLateInTheWait",
                                     {1, 1200, 1, 0, 25000},
                                     {"--station", "247", "--stop", "2"},
                                     "247 9600 NONE 2.0",
                                     "the module took the communication reset at 1200 8N1",
                                     "247\t9600"}),
    [](const auto& info) { return std::string(info.param.name); });

// A module that takes 0x1234 to restart and 0xABCD to reset, switched on at an unknown rate.
struct CommandValuesCase {
    const char* name;
    std::vector<std::string> values;
    bool done;
};

// GoogleTest finds this by the argument's type when it prints a parameter, so it has to stay in
// the same namespace as the struct. Without it the parameter would be printed as raw bytes.
void PrintTo(const CommandValuesCase& c, std::ostream* os) {
    *os << c.name;
}

class CommissionValuesTest : public CommissionTest,
                             public ::testing::WithParamInterface<CommandValuesCase> {};

// The same module is commissioned with its own command values and with the built-in ones. The
// second run has to fail and leave it at station 9 and 57600, which shows that the values from the
// options really reach the module.
TEST_P(CommissionValuesTest, WritesTheModulesOwnCommandValues) {
    const CommandValuesCase& c = GetParam();
    bus.add({9, 57600, 1, 0, 4000, regs::CommandValues{0x1234, 0xABCD}});
    std::vector<std::string> args = c.values;
    for (const char* w : {"commission", "--station", "30", "--wait", "10"}) args.push_back(w);
    const RunResult r = run(args);
    if (c.done) {
        EXPECT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(active(), "30 9600 NONE 1.0");
        // Both notices are matched as one piece, so their order and the line break between them
        // are fixed too. When no value is given, neither may appear, which the other branch
        // checks.
        EXPECT_NE(r.err.find("kv52ctl: communication-reset value 0xABCD from --reset-value "
                             "(default 0xA55A)\nkv52ctl: restart value 0x1234 from "
                             "--restart-value (default 0x55AA)\n"),
                  std::string::npos)
            << r.err;
    } else {
        EXPECT_NE(r.code, kExitOk) << r.err;
        EXPECT_EQ(active(), "9 57600 NONE 1.0") << "the module refused both";
        EXPECT_EQ(r.err.find("value 0x"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Values, CommissionValuesTest,
                         ::testing::Values(CommandValuesCase{"ItsOwn",
                                                             {"--restart-value", "0x1234",
                                                              "--reset-value", "0xABCD"},
                                                             true},
                                           CommandValuesCase{"TheBuiltInOnes", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two modules at one station would garble each other's replies, so the target address is read
// before anything else is sent. The single write counted at the end is that request.
TEST_F(CommissionTest, RefusesAStationThatAnswersAlready) {
    bus.add({5, 9600});
    const RunResult r = run({"commission", "--station", "5"});
    EXPECT_EQ(r.code, kExitFailure);
    EXPECT_NE(r.err.find("station 5 already answers at 9600 8N1 (ID "), std::string::npos) << r.err;
    EXPECT_EQ(lib.written.size(), 1u);  // the one reading: nothing written
}

// Nothing is on the line at all. The exit code is the one for no reply, not a general failure, and
// the prompt has to come before the wait can be of use.
TEST_F(CommissionTest, SaysWhenNoModuleAppearedInTheWait) {
    const RunResult r = run({"commission", "--station", "5", "--wait", "3"});
    EXPECT_EQ(r.code, kExitNoReply);
    EXPECT_NE(r.err.find("switch the module on now"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no module appeared within 3 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("switch the module on when it asks"), std::string::npos) << r.err;
}

// The 16 settings at four per power-up make the 4 power-ups announced.
TEST_F(CommissionTest, AsksForAnotherPowerUpWhereOneCannotTryEverySetting) {
    // A long --timeout: four settings per power-up. The module, at a setting of the last
    // group, comes on while the second group is tried; by the last group its window has
    // passed, it refuses the reset, and it is set directly.
    bus.add({4, 115200, 2, 0, 9000});
    const RunResult r = run({"--timeout", "300", "commission", "--station", "6", "--wait", "2"});
    EXPECT_NE(r.err.find("kv52ctl asks for 4 power-ups"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the next settings need another power-up"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("switch the module off and on again now"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the module answers at 115200 8N2, station 4 (its 2 s window has passed)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.code, kExitOk) << r.err;
    // The module ran at 115200 with 2 stop bits; since --baud and --stop are not given, it ends at
    // the defaults even though it was set directly and not by the reset.
    EXPECT_EQ(active(), "6 9600 NONE 1.0");
}

TEST_F(CommissionTest, AppliesAProfileBeforeTheRestart) {
    bus.add({7, 19200});
    // The module's own values as a profile, with K of CH5 and the station changed.
    RegisterValues module;
    for (const auto& [reg, word] : bus.model(0).snapshot(0)) module[reg] = word;
    profile::Profile p = profile::FromModule(module, {});
    for (profile::Setting& s : p.settings) {
        // Channels count from 0 in the registers and in the model, so CH5 is kKBase + 4 here and
        // channel(4) in the check below.
        if (s.reg == regs::kKBase + 4) s.word = 3950;
        // A station no option asks for: if the profile's value were written, the module would end
        // at 99 and not at 12.
        if (s.reg == regs::kStation) s.word = 99;
    }
    const std::string path = ::testing::TempDir() + "/kv52-commission-profile.json";
    // Saving returns "" on success. The test has to stop here if it fails, since the command would
    // then refuse the missing file and the later checks would say nothing about the profile.
    ASSERT_EQ(profile::SaveProfileFile(path, profile::ToJson(p)), "");
    const RunResult r = run({"commission", "--station", "12", "--profile", path});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(bus.model(0).channel(4).k, 3950);
    // The rate shows the same rule as the station. The profile was taken from a module at 19200,
    // yet the result is 9600, the default of the options.
    EXPECT_EQ(active(), "12 9600 NONE 1.0");  // the station of the options, not the profile's
    EXPECT_NE(r.err.find("left to commission's own options"), std::string::npos) << r.err;
    std::remove(path.c_str());
}

// Each case has to be refused as a usage error before the line is used. That includes the profile
// file, which therefore has to be read before the module is looked for.
TEST_F(CommissionTest, RefusesWhatItCannotSet) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"commission"}, "commission needs --station N (1 ~ 247)"},
        {{"commission", "--station", "0"}, "--station must be a whole number from 1 to 247"},
        {{"commission", "--station", "248"}, "not \"248\""},
        {{"commission", "--station", "3", "--baud", "300"}, "the module runs at 1200, 2400"},
        {{"commission", "--station", "3", "--wait", "0"}, "--wait must be"},
        {{"commission", "--station", "3", "--profile", "/no/such/profile.json"},
         "/no/such/profile.json: "},
    };
    for (const auto& [args, text] : cases) {
        const RunResult r = run(args);
        EXPECT_EQ(r.code, kExitUsage) << args.back();
        EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    }
    EXPECT_TRUE(lib.written.empty());
}

}  // namespace
}  // namespace kv52::cli::test
