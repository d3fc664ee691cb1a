// kv52ctl's commands over the recording serial library and a fake module, in virtual time:
// what goes on the line, what is printed, and the exit codes.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fakes.h"
#include "module/register_map.h"

namespace kv52::cli::test {
namespace {

// What one RunCli call left behind. The two streams are kept apart so that a test can require an
// empty stdout while it searches stderr.
struct RunResult {
    int code;
    std::string out;
    std::string err;
};

std::string Hex(const Bytes& b) {
    return codec::GetHEXString(b);
}
// Turns the hex text of a request without CRC into the full line frame, so six payload bytes
// become eight. Expected frames built here share the codec with the code under test and therefore
// pin the payload; the CRC is pinned as literal text in the one-frame write cases further down.
Bytes Frame(const std::string& payloadHex) {
    return codec::FrameCommandText(payloadHex);
}

// Members initialize in declaration order, and sleeper, lib and module hold on to clock or lib, so
// those two must stay above their users. The fixture outlives single runs: registers, the frame
// log and the virtual time carry over from one run() to the next within a test.
class CliTest : public ::testing::Test {
  public:
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    VirtualSleeper sleeper{clock};
    FakeModule module{lib, clock};
    PortTable table{{{1, "/dev/ttyFAKE0"}, {2, "/dev/ttyFAKE1"}, {3, "/dev/ttyFAKE2"}}};
    std::map<std::string, std::string> environment;  // the variables kv52ctl sees

    // Port 1 opens by default, while port 2 is in the table but does not open, which is what the
    // "does not exist" case relies on.
    void SetUp() override { lib.setOpenable({1}); }

    // Builds a new CliEnv and new streams for each call, so two runs in one test share nothing but
    // the fixture's own members, as two starts of the tool against the same module would.
    RunResult run(std::vector<std::string> args) {
        std::ostringstream out, err;
        // The initializers are positional. The last two are the stop query, which here answers
        // false so that a watch ends by its own --count, and the clock text, a fixed "T" that
        // shows up in traces and CSV rows.
        CliEnv env{out,
                   err,
                   clock,
                   sleeper,
                   [this](std::string*) { return table; },
                   [this](const PortTable&) -> std::unique_ptr<ISerialLib> {
                       // RunCli takes ownership of the library it is given and destroys it.
                       // Handing over a forwarder keeps the fixture's lib alive, so its log and
                       // open state can be checked after the run.
                       return std::make_unique<ForwardingLib>(lib);
                   },
                   [] { return false; },
                   [] { return std::string("T"); }};
        // A name that is not in the map gives nullopt, not an empty text, so an unset variable
        // stays distinct from one that is set to nothing.
        env.environment = [this](const char* name) -> std::optional<std::string> {
            const auto it = environment.find(name);
            if (it == environment.end()) return std::nullopt;
            return it->second;
        };
        const int code = RunCli(args, env);
        return {code, out.str(), err.str()};
    }
    // On COM1, expecting success.
    RunResult runOk(const std::vector<std::string>& args) {
        // The port goes in front of the caller's arguments, so a case may begin with a general
        // option such as --json or with the command itself.
        std::vector<std::string> all = {"--port", "1"};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = run(all);
        // EXPECT rather than ASSERT, because the fatal form needs a function returning void. After
        // a failure the caller still gets the result and its own checks run too.
        EXPECT_EQ(r.code, kExitOk) << r.err;
        return r;
    }
    // The frames logged so far, in sending order, as spaced hex. The log grows across runs, so a
    // test that wants one run alone calls lib.clearLog() first.
    std::vector<std::string> written() const {
        std::vector<std::string> w;
        for (const Bytes& b : lib.written) w.push_back(Hex(b));
        return w;
    }
};

// --- errors and exit codes ---

struct ErrorCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::vector<std::string> args;
    int code;
    // Searched for as a part of stderr, so a case can name the telling words without fixing the
    // whole message.
    const char* errText;
    // Prepares the fake library or module before the run. The default leaves it empty, which the
    // test checks before calling, since calling an empty std::function throws.
    std::function<void(CliTest&)> arrange = nullptr;
};

std::vector<ErrorCase> ErrorCases() {
    using V = std::vector<std::string>;
    // The exit code depends on what is wrong, not just on the number. A bad option or a text that
    // is no number is a usage error, while a well-formed value the setting cannot take is a range
    // error: --station 248 gives kExitUsage, but set station 248 gives kExitRange. K accepts
    // -32768 to 65535 because both the signed and the unsigned reading fit one 16-bit word. Offset
    // is stored in tenths, so 3276.8 would be 32768, one above the largest signed word.
    return {
        {"NoArguments", {}, kExitUsage, "usage: kv52ctl"},
        {"NoCommand", V{"--port", "1"}, kExitUsage, "no command"},
        {"NoPort", V{"get", "id"}, kExitUsage, "--port is required"},
        {"UnknownOption", V{"--port", "1", "--speed", "9600", "get", "id"}, kExitUsage,
         "unknown option --speed"},
        {"UnknownValue", V{"--port", "1", "get", "humidity"}, kExitUsage,
         "unknown value \"humidity\""},
        {"ChannelMissing", V{"--port", "1", "get", "temp"}, kExitUsage, "give --ch 1-32 or --all"},
        {"ChannelBeyond32", V{"--port", "1", "get", "temp", "--ch", "33"}, kExitUsage,
         "--ch must be"},
        {"ChannelOnModuleValue", V{"--port", "1", "get", "station", "--ch", "1"}, kExitUsage,
         "whole module"},
        {"ReadOnly", V{"--port", "1", "set", "temp", "20", "--ch", "1"}, kExitUsage, "read only"},
        {"NotANumber", V{"--port", "1", "set", "k", "abc", "--ch", "1"}, kExitUsage, "not \"abc\""},
        {"RateOutsideTheLine", V{"--port", "1", "--baud", "56000", "get", "id"}, kExitUsage,
         "cannot run at 56000"},
        {"BadParity", V{"--port", "1", "--parity", "mark", "get", "id"}, kExitUsage, "--parity"},
        {"StationBeyond247", V{"--port", "1", "--station", "248", "get", "id"}, kExitUsage,
         "--station"},
        {"RawNotHex", V{"--port", "1", "raw", "01 0G"}, kExitUsage, "hex byte tokens"},
        {"OptionOfAnotherCommand", V{"--port", "1", "dump", "--ch", "3"}, kExitUsage,
         "--ch does not go with dump"},
        {"RawOneByte", V{"--port", "1", "raw", "01"}, kExitUsage, "hex byte tokens"},
        {"KAbove65535", V{"--port", "1", "set", "k", "65536", "--ch", "1"}, kExitRange,
         "-32768 ~ 65535"},
        {"OffsetBeyondRange", V{"--port", "1", "set", "offset", "3276.8", "--ch", "1"}, kExitRange,
         "3276.7"},
        {"UnknownType", V{"--port", "1", "set", "type", "PT500", "--ch", "1"}, kExitRange,
         "PT100, PT1000, RES or NTC"},
        {"Baud43000", V{"--port", "1", "set", "baud", "43000"}, kExitRange, "baud must be"},
        {"StationZero", V{"--port", "1", "set", "station", "0"}, kExitRange, "1 ~ 247"},
        {"SetStationBeyond247", V{"--port", "1", "set", "station", "248"}, kExitRange, "1 ~ 247"},
        {"Stop3", V{"--port", "1", "set", "stop", "3"}, kExitRange, "1, 1.5 or 2"},
        // The module's list has 1.5 stop bits, but no port of ours opens a line at it.
        {"Stop15WithoutForce", V{"--port", "1", "set", "stop", "1.5"}, kExitRange, "add --force"},
        {"ForceIsNoGetOption", V{"--port", "1", "get", "stop", "--force"}, kExitUsage,
         "--force does not go with get"},
        {"EnableMaybe", V{"--port", "1", "set", "enable", "maybe", "--all"}, kExitRange,
         "on or off"},
        {"PortNotInTable", V{"--port", "COM9", "get", "id"}, kExitPort,
         "COM9 is not in the port table"},
        {"PortMissing", V{"--port", "2", "get", "id"}, kExitPort, "does not exist"},
        {"PortBusy", V{"--port", "1", "get", "id"}, kExitPort, "is busy",
         [](CliTest& t) { t.lib.failCall("sio_open", SIO_BUSY); }},
        {"PortNoPermission", V{"--port", "1", "get", "id"}, kExitPort, "dialout group",
         [](CliTest& t) { t.lib.failCall("sio_open", SIO_NOPERM); }},
        {"NoReply", V{"--port", "1", "--station", "9", "--timeout", "100", "get", "id"},
         kExitNoReply, "no reply from station 9 on COM1 (/dev/ttyFAKE0) at 9600 bit/s"},
        {"ExceptionReply", V{"--port", "1", "get", "id"}, kExitException,
         "illegal data address (exception 02)",
         [](CliTest& t) { t.module.missing.insert(regs::kRandomId); }},
        {"BadCrc", V{"--port", "1", "get", "id"}, kExitBadReply, "CRC error",
         [](CliTest& t) { t.module.corruptCrc = true; }},
    };
}

// Takes the fixture from CliTest and adds just the parameter access, so each case starts with a
// new clock, library and module, and a failure arranged in one cannot reach the next.
class CliErrorTest : public CliTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CliErrorTest, SaysWhatWentWrongWithItsExitCode) {
    const ErrorCase& c = GetParam();
    // Must come before the run: an arranged sio_open failure or a missing register has to be in
    // place when the tool opens the port and asks.
    if (c.arrange) c.arrange(*this);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
    // A failed command leaves stdout empty, so a script that reads it cannot take an error text
    // for a value.
    EXPECT_EQ(r.out, "");
    // These three codes mean the command stopped before the module was asked. The remaining ones,
    // for no reply, an exception or a bad reply, arise from a request that was sent, so frames are
    // expected there.
    if (c.code == kExitUsage || c.code == kExitRange || c.code == kExitPort) {
        EXPECT_TRUE(lib.written.empty());
    }
}

// The generator puts the case name in place of the running index, so a single case can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, CliErrorTest, ::testing::ValuesIn(ErrorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- values shown as the window shows them ---

struct ShowCase {
    // Without --port, which runOk puts in front.
    std::vector<std::string> args;
    // Address the value is placed at before the run. It also checks the tool's address arithmetic:
    // reading another register would print that one's content instead.
    std::uint16_t reg;
    std::uint16_t word;
    // All of stdout including the line end, compared exactly.
    const char* out;
};

class CliShowTest : public CliTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(CliShowTest, PrintsTheValue) {
    const ShowCase& c = GetParam();
    module.regs[c.reg] = c.word;
    const RunResult r = runOk(c.args);
    EXPECT_EQ(r.out, c.out);
}

// Temperatures and offsets are signed tenths: 0xFFFB is -5 and prints -0.5. The word 0xF800 is a
// sensor error for a temperature but an ordinary -2048 for an offset, printed -204.8. K is shown
// unsigned, so 0xFFFF prints 65535. Readings are not held to the limits for writing: station 300
// and baud 43000 are shown although set refuses both. In JSON a sensor error gives a null value
// plus value_error, with the word itself kept in raw, 63488 being 0xF800.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliShowTest,
    ::testing::Values(ShowCase{{"get", "temp", "--ch", "1"}, 0x0028, 253, "25.3\n"},
                      ShowCase{{"get", "temp", "--ch", "2"}, 0x0029, 0xF800, "error\n"},
                      ShowCase{{"get", "temp", "--ch", "32"}, 0x0047, 0xFFFB, "-0.5\n"},
                      ShowCase{{"get", "offset", "--ch", "1"}, 0x01F4, 0xFFF1, "-1.5\n"},
                      ShowCase{{"get", "offset", "--ch", "1"}, 0x01F4, 0xF800, "-204.8\n"},
                      ShowCase{{"get", "k", "--ch", "32"}, 0x0623, 0xFFFF, "65535\n"},
                      ShowCase{{"get", "b", "--ch", "17"}, 0x062C, 3435, "3435\n"},
                      ShowCase{{"get", "resistance", "--ch", "1"}, 0x0668, 1000, "1000\n"},
                      ShowCase{{"get", "type", "--ch", "1"}, 0x00DC, 30, "RES\n"},
                      ShowCase{{"get", "type", "--ch", "1"}, 0x00DC, 5, "unknown(5)\n"},
                      ShowCase{{"get", "enable", "--ch", "1"}, 0x0258, 1, "on\n"},
                      ShowCase{{"get", "station"}, 0x001E, 300, "300\n"},
                      ShowCase{{"get", "baud"}, 0x001F, 5, "9600\n"},
                      ShowCase{{"get", "baud"}, 0x001F, 8, "43000\n"},
                      ShowCase{{"get", "baud"}, 0x001F, 1, "不支持\n"},
                      ShowCase{{"get", "parity"}, 0x0023, 2, "EVEN\n"},
                      ShowCase{{"get", "stop"}, 0x0022, 2, "2.0\n"},
                      ShowCase{{"get", "id"}, 0x0021, 54321, "54321\n"},
                      ShowCase{{"get", "module-temp"}, 0x0020, 0xF800, "error\n"},
                      ShowCase{{"--json", "get", "temp", "--ch", "1"},
                               0x0028,
                               253,
                               "{\"name\":\"temp\",\"ch\":1,\"value\":25.3,\"raw\":253}\n"},
                      ShowCase{{"--json", "get", "module-temp"},
                               0x0020,
                               0xF800,
                               "{\"name\":\"module-temp\",\"value\":null,\"value_error\":"
                               "\"sensor error\",\"raw\":63488}\n"},
                      ShowCase{{"--json", "get", "temp", "--ch", "2"},
                               0x0029,
                               0xF800,
                               "{\"name\":\"temp\",\"ch\":2,\"value\":null,\"value_error\":"
                               "\"sensor error\",\"raw\":63488}\n"},
                      ShowCase{{"--json", "get", "baud"},
                               0x001F,
                               11,
                               "{\"name\":\"baud\",\"value\":115200,\"raw\":11}\n"}));

// --- what a write puts on the line ---

struct WriteCase {
    std::vector<std::string> args;
    const char* payload;  // the request without CRC
};

// Shares runOk with the reading cases, so the arguments of these cases also leave out --port.
class CliWriteTest : public CliTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CliWriteTest, SendsTheEncodedValue) {
    runOk(GetParam().args);
    // Compares the whole log, so a write is exactly one frame: a read before it, a check after it
    // or a repeat would fail here.
    EXPECT_EQ(written(), std::vector<std::string>{Hex(Frame(GetParam().payload))});
}

// Offsets are sent in tenths: -1.5 is -15, or FF F1, and 0.25 is 2.5, sent as 2; K 2.5 also goes
// out as 2. K -1 and K 65535 give the same word FF FF. A channel adds its number less one to the
// first register, so K of CH5 is 0604 + 4 = 0608. B lies in two ranges: CH16 ends the first at
// 05FF and CH17 starts the second at 062C. Station 0 puts 00 in the address byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliWriteTest,
    ::testing::Values(WriteCase{{"set", "offset", "-1.5", "--ch", "1"}, "01 06 01 F4 FF F1"},
                      WriteCase{{"set", "offset", "0.25", "--ch", "1"}, "01 06 01 F4 00 02"},
                      WriteCase{{"set", "k", "65535", "--ch", "32"}, "01 06 06 23 FF FF"},
                      WriteCase{{"set", "k", "-1", "--ch", "1"}, "01 06 06 04 FF FF"},
                      WriteCase{{"set", "k", "2.5", "--ch", "1"}, "01 06 06 04 00 02"},
                      WriteCase{{"set", "b", "3435", "--ch", "17"}, "01 06 06 2C 0D 6B"},
                      WriteCase{{"set", "b", "40000", "--ch", "16"}, "01 06 05 FF 9C 40"},
                      WriteCase{{"set", "type", "ntc", "--ch", "2"}, "01 06 00 DD 00 1F"},
                      WriteCase{{"set", "enable", "off", "--ch", "3"}, "01 06 02 5A 00 00"},
                      WriteCase{{"set", "station", "247"}, "01 06 00 1E 00 F7"},
                      WriteCase{{"set", "baud", "115200"}, "01 06 00 1F 00 0B"},
                      WriteCase{{"set", "parity", "EVEN"}, "01 06 00 23 00 02"},
                      WriteCase{{"set", "stop", "2"}, "01 06 00 22 00 02"},
                      WriteCase{{"set", "stop", "1.5", "--force"}, "01 06 00 22 00 01"},
                      WriteCase{{"restart"}, "01 06 00 25 55 AA"},
                      WriteCase{{"reset-comm"}, "01 06 01 09 A5 5A"},
                      WriteCase{{"--station", "0", "set", "k", "3950", "--ch", "5"},
                                "00 06 06 08 0F 6E"},
                      WriteCase{{"raw", "01 03 00 1e 00 01"}, "01 03 00 1E 00 01"}));

// --- the restart and communication-reset values ---

struct CommandValueCase {
    // Free text with spaces and commas, which a test name may not contain. It is therefore printed
    // through PrintTo, and the tests themselves keep their index as name.
    const char* name;
    // Copied into the fixture before the run, in place of what the process really has set.
    std::map<std::string, std::string> environment;
    std::vector<std::string> args;
    const char* payload;  // the request without CRC; "" when it is refused
    const char* err;      // all of stderr (for a refusal: the message it holds)
};

// Found by googletest through the namespace of CommandValueCase, so it must stay in the same one.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const CommandValueCase& c, std::ostream* os) {
    *os << c.name;
}

class CliCommandValueTest : public CliTest,
                            public ::testing::WithParamInterface<CommandValueCase> {};

TEST_P(CliCommandValueTest, WritesTheValueSetAndSaysSo) {
    const CommandValueCase& c = GetParam();
    environment = c.environment;
    // Spelled out instead of using runOk, because part of the cases must fail and runOk expects
    // success.
    std::vector<std::string> args = {"--port", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run(args);
    // The two outcomes use err differently: a refusal needs to hold it somewhere in stderr, while
    // a success compares stderr as a whole, so an unexpected extra notice fails the case.
    if (std::string(c.payload).empty()) {
        EXPECT_EQ(r.code, kExitUsage);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(lib.written.empty()) << "nothing is sent";
        // Stronger than the check on written frames, which would also pass if the port had been
        // opened and closed again. The values are checked before the library is touched.
        EXPECT_TRUE(lib.calls.empty()) << "the port is not even opened";
    } else {
        EXPECT_EQ(r.code, kExitOk) << r.err;
        EXPECT_EQ(written(), std::vector<std::string>{Hex(Frame(c.payload))});
        EXPECT_EQ(r.err, c.err);
    }
}

// Values may be hex with 0x or decimal: 4660 is 0x1234, sent as 12 34, and 258 is 0x0102. The
// notice depends on the value, not on the option being there: 21930 is 0x55AA, the restart
// default, so nothing is announced. An option hides a bad environment value for the same setting,
// but without the option a bad variable stops even get, which does not use it. Restart and reset
// values do not mix.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliCommandValueTest,
    ::testing::Values(
        CommandValueCase{"restart, option in hex",
                         {},
                         {"--restart-value", "0x12ab", "restart"},
                         "01 06 00 25 12 AB",
                         "kv52ctl: restart value 0x12AB from --restart-value (default 0x55AA)\n"},
        CommandValueCase{"reset, option in decimal",
                         {},
                         {"reset-comm", "--reset-value=4660"},
                         "01 06 01 09 12 34",
                         "kv52ctl: communication-reset value 0x1234 from --reset-value (default "
                         "0xA55A)\n"},
        CommandValueCase{"restart from the environment",
                         {{"KV52_RESTART_VALUE", "0xBEEF"}},
                         {"restart"},
                         "01 06 00 25 BE EF",
                         "kv52ctl: restart value 0xBEEF from KV52_RESTART_VALUE (default "
                         "0x55AA)\n"},
        CommandValueCase{"the option wins over the environment",
                         {{"KV52_RESET_VALUE", "0xBEEF"}},
                         {"--reset-value", "258", "reset-comm"},
                         "01 06 01 09 01 02",
                         "kv52ctl: communication-reset value 0x0102 from --reset-value (default "
                         "0xA55A)\n"},
        CommandValueCase{"the option wins over a bad environment value",
                         {{"KV52_RESTART_VALUE", "bad"}},
                         {"--restart-value", "1", "restart"},
                         "01 06 00 25 00 01",
                         "kv52ctl: restart value 0x0001 from --restart-value (default 0x55AA)\n"},
        CommandValueCase{"the reset value is not what restart writes",
                         {{"KV52_RESET_VALUE", "0xBEEF"}},
                         {"restart"},
                         "01 06 00 25 55 AA",
                         ""},
        CommandValueCase{"the default given is not announced",
                         {},
                         {"--restart-value", "21930", "restart"},
                         "01 06 00 25 55 AA",
                         ""},
        CommandValueCase{"too large",
                         {},
                         {"--restart-value", "65536", "restart"},
                         "",
                         "kv52ctl: --restart-value must be a number from 0 to 65535, in hex as "
                         "0x55AA or in decimal, not \"65536\""},
        CommandValueCase{"hex without 0x",
                         {},
                         {"--reset-value", "A55A", "reset-comm"},
                         "",
                         "--reset-value must be a number from 0 to 65535"},
        CommandValueCase{"negative", {}, {"--reset-value=-1", "reset-comm"}, "", "not \"-1\""},
        CommandValueCase{"bad environment value",
                         {{"KV52_RESET_VALUE", "0x1G"}},
                         {"reset-comm"},
                         "",
                         "kv52ctl: KV52_RESET_VALUE must be a number from 0 to 65535"},
        CommandValueCase{"a bad value stops every command",
                         {{"KV52_RESTART_VALUE", ""}},
                         {"get", "temp", "--ch", "1"},
                         "",
                         "KV52_RESTART_VALUE must be"}));

// --- all channels ---

TEST_F(CliTest, AllChannelReadsAreOneFramePerBlock) {
    // Gives each channel its own value, 20.0 to 23.1, so a shifted or repeated register would show
    // in the output.
    for (int i = 0; i < 32; ++i)
        module.regs[static_cast<std::uint16_t>(0x0028 + i)] = static_cast<std::uint16_t>(200 + i);
    RunResult r = run({"--port", "1", "get", "temp", "--all"});
    EXPECT_EQ(r.code, kExitOk);
    // One request for 0x20 = 32 registers from 0028 on.
    EXPECT_EQ(written(), std::vector<std::string>{Hex(Frame("01 03 00 28 00 20"))});
    // 200 prints as 20, without a decimal, and 201 as 20.1. The 19 characters end inside the third
    // line, which also shows the channels come in order.
    EXPECT_EQ(r.out.substr(0, 19), "CH1\t20\nCH2\t20.1\nCH3");
    EXPECT_NE(r.out.find("CH32\t23.1\n"), std::string::npos);

    // Drops the temperature frame, so the next comparison sees the second run alone.
    lib.clearLog();
    r = run({"--port", "1", "get", "b", "--all"});
    // B has 16 registers from 05F0 and 16 from 062C. The gap between them means two block reads of
    // 0x10 registers where the temperatures need one.
    EXPECT_EQ(written(), (std::vector<std::string>{Hex(Frame("01 03 05 F0 00 10")),
                                                   Hex(Frame("01 03 06 2C 00 10"))}));
}

TEST_F(CliTest, RefusedBlockReadFallsBackToOneRegisterEach) {
    module.refuseMultiRead = true;
    // Temperature of CH32, 0x0028 + 31. Finding it in the output shows that the single reads go on
    // to the last channel.
    module.regs[0x0047] = 321;
    const RunResult r = run({"--port", "1", "get", "temp", "--all"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    // The refused block plus 32 single reads. It is an ASSERT because entry 32 is read below and
    // would lie outside a shorter log.
    ASSERT_EQ(lib.written.size(), 33u);
    // Entry 0 is the refused block, so entry n is the single read of channel n.
    EXPECT_EQ(Hex(lib.written[1]), Hex(Frame("01 03 00 28 00 01")));
    EXPECT_EQ(Hex(lib.written[32]), Hex(Frame("01 03 00 47 00 01")));
    EXPECT_NE(r.out.find("CH32\t32.1\n"), std::string::npos);
}

// Whether a failed block read turns later readings into one request per register: only when
// the module refuses the block as such.
struct BlockFailureCase {
    const char* name;
    std::uint8_t exception;           // the module's answer to every multi-register read; 0: data
    std::set<int> dropped;            // requests that get no answer
    std::vector<std::size_t> frames;  // frames each of three readings takes
};

class BlockFailureTest : public CliTest, public ::testing::WithParamInterface<BlockFailureCase> {};

TEST_P(BlockFailureTest, FallsBackToSingleReadsOnlyWhenTheBlockIsRefused) {
    const BlockFailureCase& c = GetParam();
    module.multiReadException = c.exception;
    module.dropRequests = c.dropped;
    std::vector<std::size_t> frames;
    // Three runs on the same module. Each is a new RunCli call, so what one learned about refused
    // blocks is not passed on, and a refusing module costs 33 frames each time.
    for (int reading = 0; reading < 3; ++reading) {
        lib.clearLog();
        // With --retries 0 a lost reply adds no repeated frame, so the count tells block reads
        // from single reads. The exit code is not checked, as part of these readings are meant to
        // fail.
        run({"--port", "1", "--retries", "0", "get", "temp", "--all"});
        frames.push_back(lib.written.size());
    }
    EXPECT_EQ(frames, c.frames);
}

// Exceptions 1 to 3 reject the request itself, so smaller requests may work: 1 + 32 = 33 frames.
// The other codes and silence describe the state of the module or the path to it, where 32 more
// requests would just load the line, so the reading ends after its single frame.
INSTANTIATE_TEST_SUITE_P(
    Replies, BlockFailureTest,
    ::testing::Values(
        // One lost reply fails that reading only; the next ones are one frame each.
        BlockFailureCase{"Silence", 0, {1}, {1, 1, 1}},
        BlockFailureCase{"SilenceLater", 0, {2}, {1, 1, 1}},
        BlockFailureCase{"Busy", 6, {}, {1, 1, 1}},
        BlockFailureCase{"DeviceFailure", 4, {}, {1, 1, 1}},
        BlockFailureCase{"GatewayPathUnavailable", 0x0A, {}, {1, 1, 1}},
        BlockFailureCase{"GatewayTargetSilent", 0x0B, {}, {1, 1, 1}},
        // A refusal: the block, then the 32 registers one by one, in every run.
        BlockFailureCase{"IllegalFunction", 1, {}, {33, 33, 33}},
        BlockFailureCase{"IllegalAddress", 2, {}, {33, 33, 33}},
        BlockFailureCase{"IllegalValue", 3, {}, {33, 33, 33}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, OneSilenceLeavesWatchReadingBlocks) {
    // watch runs one Module for its whole life: a lost reply must not turn every later
    // reading into 32 frames.
    module.dropRequests = {2};
    // Counts how often the stop query is asked. The limit of 40 is a way out: if too few frames
    // were written, watch would otherwise run on without end in virtual time.
    int readings = 0;
    std::ostringstream out, err;
    // Built by hand because the environment in run() has a stop query that answers false, and this
    // watch has no --count. Here the query ends it once six frames are out.
    CliEnv env{out,
               err,
               clock,
               sleeper,
               [this](std::string*) { return table; },
               [this](const PortTable&) -> std::unique_ptr<ISerialLib> {
                   return std::make_unique<ForwardingLib>(lib);
               },
               [this, &readings] { return ++readings > 40 || lib.written.size() >= 6; },
               [] { return std::string("T"); }};
    // No retries, so the unanswered second request stays a failed reading instead of being
    // repeated.
    RunCli({"--port", "1", "--retries", "0", "watch", "temp", "--all", "--interval", "0.2"}, env);
    // The second request is the lost one, so four frames guarantee that at least two later
    // readings are looked at below.
    ASSERT_GE(lib.written.size(), 4u);
    // A fallback would show up as frames ending in a count of 00 01 before the CRC, instead of 00
    // 20.
    for (const Bytes& frame : lib.written) EXPECT_EQ(Hex(frame), Hex(Frame("01 03 00 28 00 20")));
}

// How a set with --all is sent: the number of frames, and the length and CRC of the first. The CRC
// stands in for the content, so a wrong value, address or count changes it.
struct AllWriteCase {
    std::vector<std::string> args;
    std::size_t frames;
    std::string firstFrameEnd;  // the last bytes of the first frame: the CRC of the one-frame write
    std::size_t firstLength;
};

class CliAllWriteTest : public CliTest, public ::testing::WithParamInterface<AllWriteCase> {};

TEST_P(CliAllWriteTest, UsesTheOneFrameWriteWhereTheModuleHasOne) {
    runOk(GetParam().args);
    // An ASSERT, since the first frame is read right after it.
    ASSERT_EQ(lib.written.size(), GetParam().frames);
    const std::string first = Hex(lib.written[0]);
    EXPECT_EQ(lib.written[0].size(), GetParam().firstLength);
    // Two bytes in spaced hex take five characters, so this is the CRC at the end of the frame.
    EXPECT_EQ(first.substr(first.size() - 5), GetParam().firstFrameEnd);
}

// A write of 32 registers has 7 bytes of head, 64 of data and 2 of CRC, 73 together. For B the
// one-frame write covers 16 channels, 7 + 32 + 2 = 41 bytes, and the other 16 go singly, which
// makes 17 frames. Offset has no such write and takes 32 frames of 8 bytes; its expected CRC is
// cut from a built frame by skipping six bytes of three characters each.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliAllWriteTest,
    ::testing::Values(AllWriteCase{{"set", "type", "NTC", "--all"}, 1, "B7 16", 73},
                      AllWriteCase{{"set", "enable", "on", "--all"}, 1, "DE 35", 73},
                      AllWriteCase{{"set", "k", "3950", "--all"}, 1, "3B F3", 73},
                      AllWriteCase{{"set", "k", "-1", "--all"}, 1, "37 EE", 73},
                      AllWriteCase{{"set", "b", "3435", "--all"}, 17, "5D 61", 41},
                      AllWriteCase{{"set", "offset", "0", "--all"},
                                   32,
                                   Hex(Frame("01 06 01 F4 00 00")).substr(18),
                                   8}));

TEST_F(CliTest, AllChannelBWriteReachesEveryChannel) {
    EXPECT_EQ(run({"--port", "1", "set", "b", "4000", "--all"}).code, kExitOk);
    // Looks at the registers rather than the frames, so it holds however the write is split.
    // Channels count from 0 here, and ChannelRegister has to bridge the gap between CH16 and CH17.
    for (int ch = 0; ch < 32; ++ch)
        EXPECT_EQ(module.regs[regs::ChannelRegister(regs::ChannelValue::B, ch)], 4000) << ch;
}

// --- dump, watch, scan, ports ---

TEST_F(CliTest, DumpReadsEverythingInBlocks) {
    module.regs[0x001E] = 1;
    module.regs[0x001F] = 5;
    module.regs[0x0021] = 777;
    // Type and B of CH32, the last entry of their blocks, so a block that is one register short
    // would be noticed. What is not set here reads as 0 and prints as NONE, 1.0 or off where the
    // value has names.
    module.regs[0x00DC + 31] = 31;
    module.regs[0x062C + 15] = 3950;
    RunResult r = run({"--port", "1", "dump"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(lib.written.size(), 9u);  // module block, six channel values, B in two blocks
    EXPECT_NE(r.out.find("station     1\nbaud        9600\nparity      NONE\nstop        1.0\nid   "
                         "       777\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("CH\ttemp\toffset\tk\tb\tresistance\ttype\tenable\n"), std::string::npos);
    // The row mixes two set registers with untouched ones, which ties each value to its column.
    EXPECT_NE(r.out.find("\n32\t0\t0\t0\t3950\t0\tNTC\toff\n"), std::string::npos) << r.out;

    r = run({"--port", "1", "dump", "--csv"});
    // Values of the whole module leave the ch column empty, so the rows keep four fields. The raw
    // column holds the register word, as in NTC with 31.
    EXPECT_NE(r.out.find("name,ch,value,raw\nstation,,1,1\n"), std::string::npos);
    EXPECT_NE(r.out.find("\ntype,32,NTC,31\n"), std::string::npos);

    r = run({"--port", "1", "--json", "dump"});
    // Comparing the start of the text also fixes the order of the keys. Baud is a JSON number,
    // while stop is a string so that 1.0 keeps its decimal.
    EXPECT_EQ(r.out.substr(0, 90),
              "{\"module\":{\"station\":1,\"baud\":9600,\"parity\":\"NONE\",\"stop\":\"1.0\","
              "\"id\":777,\"module-temp\":0},");
    EXPECT_NE(r.out.find("{\"ch\":32,\"temp\":0,\"offset\":0,\"k\":0,\"b\":3950,\"resistance\":0,"
                         "\"type\":\"NTC\",\"enable\":\"off\"}]}"),
              std::string::npos);
}

TEST_F(CliTest, WatchWritesTimedRowsAtTheInterval) {
    const std::string file = ::testing::TempDir() + "kv52ctl_watch.csv";
    module.regs[0x0028] = 215;
    std::vector<std::uint64_t> writeTimes;
    // A copy of the module's own handler, taken before it is replaced. The new one must pass each
    // frame on to it, or the module would not answer and the readings would fail.
    const auto answer = lib.onWrite;
    lib.onWrite = [&](int port, const Bytes& f) {
        // Virtual time at the moment of sending, so the interval can be checked exactly and
        // without real waiting.
        writeTimes.push_back(clock.now());
        answer(port, f);
    };
    const RunResult r = run({"--port", "1", "watch", "temp", "--all", "--interval", "0.5",
                             "--count", "3", "--csv", file});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    ASSERT_EQ(writeTimes.size(), 3u);
    // 0.5 s is 500 ms from one request to the next. The time spent on a reading is not added to
    // the interval.
    EXPECT_EQ(writeTimes[1] - writeTimes[0], 500u);
    EXPECT_EQ(writeTimes[2] - writeTimes[1], 500u);
    std::ifstream in(file);
    std::string header, row;
    std::getline(in, header);
    std::getline(in, row);
    // One column per channel after the time; the first 19 characters are enough to see the
    // pattern.
    EXPECT_EQ(header.substr(0, 19), "time,CH1,CH2,CH3,CH");
    // "T" is the fixture's clock text, 215 tenths are 21.5, and CH2 was left at 0.
    EXPECT_EQ(row.substr(0, 9), "T,21.5,0,");
    std::remove(file.c_str());
}

TEST_F(CliTest, ScanSkipsSilentAndMissingPortsAndFindsTheModule) {
    // Port 1 opens but stays silent, port 2 does not open, and port 3 holds the module at 19200.
    // Each way a scan step can come out is thus met in one run.
    lib.setOpenable({1, 3});
    module.onlyPort = 3;
    module.onlyRate = 19200;
    module.regs[regs::kStation] = 1;
    // The ranges go past what exists on purpose: port 4 is not in the table and the line cannot
    // run at 56000. Neither may stop the scan from reaching the module.
    const RunResult r =
        run({"--timeout", "50", "scan", "--ports", "1-4", "--bauds", "9600,19200,56000"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    // Stdout holds just the module found. The skipped ports and rates are told on stderr, so the
    // result can be passed to another program.
    EXPECT_EQ(r.out, "COM3\t/dev/ttyFAKE2\t19200\tstation 1\n");
    EXPECT_NE(r.err.find("COM1 (/dev/ttyFAKE0) 9600: no reply"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("COM2 (/dev/ttyFAKE1) does not exist"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("56000: the serial line has no such rate"), std::string::npos) << r.err;

    // Port 5 is outside the scanned range, so every request goes unanswered. A scan that finds
    // nothing reports this through its exit code.
    module.onlyPort = 5;
    lib.clearLog();
    EXPECT_EQ(run({"--timeout", "50", "scan", "--ports", "1-3", "--bauds", "9600"}).code,
              kExitNoReply);
}

TEST_F(CliTest, PortsTellsWhichOpen) {
    lib.setOpenable({1, 3});
    const RunResult r = run({"ports"});
    EXPECT_EQ(
        r.out,
        "COM1\t/dev/ttyFAKE0\topens\nCOM2\t/dev/ttyFAKE1\tmissing\nCOM3\t/dev/ttyFAKE2\topens\n");
    // Whether a port opens is found out by opening it, so the command has to close it again.
    EXPECT_FALSE(lib.isOpen(1));
}

TEST_F(CliTest, VerboseTracesEveryFrame) {
    lib.setOpenable({1000});  // a port given by its path
    // This path is not in the table, yet it works without an entry there, under the number 1000
    // made openable above.
    const RunResult r = run({"--port", "/dev/ttyFAKE9", "--verbose", "get", "station"});
    EXPECT_EQ(r.code, kExitOk);
    // "T" is the fixed clock text. The reply is matched up to its data, a count of 02 and the
    // untouched register's 00 00, and the CRC after it is left open.
    EXPECT_NE(r.err.find("[T] TX " + Hex(Frame("01 03 00 1E 00 01")) + "\n[T] RX 01 03 02 00 00"),
              std::string::npos)
        << r.err;
}

TEST_F(CliTest, RateTheLineCannotRunAtIsWrittenWithAWarning) {
    // The module has an index for 56000, 9, so the value is written even though this tool could
    // not talk at that rate afterwards. That is a warning and not a refusal, and the exit code
    // stays kExitOk.
    const RunResult r = runOk({"set", "baud", "56000"});
    EXPECT_EQ(written(), std::vector<std::string>{Hex(Frame("01 06 00 1F 00 09"))});
    EXPECT_NE(r.err.find("warning: this tool's serial line has no 56000 bit/s"), std::string::npos);
    // A rate the line does have gives no warning, so the text above depends on the rate and not on
    // setting the baud.
    EXPECT_EQ(runOk({"set", "baud", "57600"}).err, "");
}

// A profile whose write sets stop bits 1.5 is refused like any refused profile (exit 2) before
// the port is opened, by apply --include-comm and by commission, unless --force.
TEST_F(CliTest, ProfileWithStopBits15IsRefusedUnlessForced) {
    using V = std::vector<std::string>;
    const std::string file = ::testing::TempDir() + "kv52-stop15.json";
    {
        // The inner block closes the stream, so the profile is completely on disk before a run
        // reads it.
        std::ofstream out(file);
        out << R"({"format": "kv52-profile", "version": 1, "module": {"stop": "1.5"},
                   "channels": {"1": {"k": 3950}}})";
    }
    // Both ways of writing a profile's communication settings must refuse it, with the same
    // message naming the field and the option that overrides it.
    for (const V& args : {V{"--port", "1", "apply", file, "--include-comm"},
                          V{"--port", "1", "commission", "--station", "5", "--profile", file}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.code, kExitUsage) << args[2] << ": " << r.err;
        EXPECT_NE(r.err.find("module.stop: refused stop bits 1.5"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
        EXPECT_TRUE(written().empty()) << args[2];
        EXPECT_FALSE(lib.isOpen(1));
    }
    const RunResult forced = run({"--port", "1", "apply", file, "--include-comm", "--force"});
    EXPECT_EQ(forced.code, kExitOk) << forced.err;
    const auto frames = written();
    // Searched for in the log instead of compared with it, because the profile also holds a K for
    // CH1 and applying it sends other frames as well.
    EXPECT_NE(std::find(frames.begin(), frames.end(), Hex(Frame("01 06 00 22 00 01"))),
              frames.end())
        << "the stop bits are written last, as asked";
    std::remove(file.c_str());
}

// A module running at stop bits 1.5 is saved as it is; the file is then compared, tried and
// applied as saved: none of them writes the stop bits.
TEST_F(CliTest, AProfileSavedAtStopBits15IsComparedAndAppliedAsSaved) {
    using V = std::vector<std::string>;
    const std::string file = ::testing::TempDir() + "kv52-saved-stop15.json";
    module.regs[regs::kStation] = 1;
    module.regs[regs::kBaudIndex] = 5;  // 9600
    module.regs[regs::kStopIndex] = 1;  // 1.5
    // K of CH1, the value that is to differ later.
    module.regs[0x0604] = 3950;
    // Everything below reads this file, so a failed save ends the test here.
    ASSERT_EQ(run({"--port", "1", "save", file}).code, kExitOk);
    module.regs[0x0604] = 1000;  // K of CH1 changed since
    // 3950 is 0x0F6E, the value saved in the file, and 0604 is K of CH1. It is the single write
    // expected from the whole table.
    const Bytes kWrite = Frame("01 06 06 04 0F 6E");
    // A command on the saved file, the exit code it should give, and whether it may write K back.
    struct Row {
        V args;
        int code;
        bool writesK;
    };
    // The order matters, as the rows share one module. The real apply comes last because it puts K
    // back to 3950; after it diff would find nothing different. A dry run exits with kExitOk
    // despite the difference, which diff reports as kExitDifferent.
    for (const Row& row : {Row{{"diff", file}, kExitDifferent, false},
                           Row{{"apply", file, "--dry-run"}, kExitOk, false},
                           Row{{"apply", file, "--dry-run", "--include-comm"}, kExitOk, false},
                           Row{{"apply", file}, kExitOk, true}}) {
        // Keeps the frames of the previous row out of the list of writes.
        lib.clearLog();
        V args = {"--port", "1"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.code, row.code) << row.args[0] << ": " << r.err;
        EXPECT_EQ(r.err.find("refused"), std::string::npos) << r.err;
        std::vector<std::string> writes;
        // The second byte of a frame is the function code, and 03 is a register read. These
        // commands read the module to compare, so reads are left out and what remains is what
        // would change it.
        for (const Bytes& f : lib.written)
            if (f.size() > 1 && f[1] != 0x03) writes.push_back(Hex(f));
        // The whole list must match, so a write of the stop bits or of an unchanged value would
        // fail too.
        EXPECT_EQ(writes, row.writesK ? V{Hex(kWrite)} : V{}) << row.args[0];
    }
    EXPECT_EQ(module.regs[0x0604], 3950);
    // Still index 1 after the real apply: stop bits 1.5 survive even though setting them needs
    // --force.
    EXPECT_EQ(module.regs[regs::kStopIndex], 1);
    std::remove(file.c_str());
}

// Station 0 addresses all modules at once and gets no answer by the protocol, so running into the
// timeout counts as success here. The same silence from station 9 is kExitNoReply in the error
// cases.
TEST_F(CliTest, BroadcastWriteWithoutAnswerSucceeds) {
    const RunResult r = run({"--port", "1", "--station", "0", "--timeout", "50", "restart"});
    EXPECT_EQ(r.code, kExitOk);
    // As no reply confirms the write, stderr says that it went to station 0.
    EXPECT_NE(r.err.find("station 0"), std::string::npos);
}

}  // namespace
}  // namespace kv52::cli::test
