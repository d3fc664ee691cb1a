// Which port a text names, and opening it with words for the user when that fails: the rules
// kv52ctl and kv52d share.
#include "serial/port_choice.h"

#include <gtest/gtest.h>

#include "serial/open_line.h"
#include "serial/sio_fake.h"

namespace kv52 {
namespace {

struct ChoiceCase {
    const char* text;
    // The COM number, or kPathPort when the text is taken as a path or URL.
    int number;
    const char* name;
    // Empty when the text leads to a usable port.
    const char* error;
    // Whether ChoosePort has to call back for the port table to settle this text.
    bool tableAsked;
};

class ChoosePortTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoosePortTest, NamesTheNumberOrTakesThePathAsItIs) {
    const ChoiceCase& c = GetParam();
    // Set inside the callback, which shows whether the table was fetched. Paths and URLs must be
    // settled without it.
    bool asked = false;
    const PortChoice got = ChoosePort(
        c.text,
        [&](std::string*) {
            asked = true;
            return PortTable({{3, "/dev/ttyUSB0"}});
        },
        PortHelp{"see the list; ", "a path"});
    EXPECT_EQ(got.number, c.number);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(asked, c.tableAsked);
    // COM7 ends in an error and has no entry to look up, so the path check is limited to
    // successful choices.
    if (got.error.empty()) {
        // The port's entry is what the user named: the table's path or the text itself.
        ASSERT_TRUE(got.table.path(got.number));
        // A path text gets its own entry under kPathPort, so a caller can look up got.number in
        // got.table without telling the two kinds apart.
        EXPECT_EQ(*got.table.path(got.number),
                  c.number == kPathPort ? std::string(c.text) : "/dev/ttyUSB0");
    }
}

// The COM7 row shows where the two PortHelp strings land: "see the list; " opens the bracket and
// "a path" follows "or give".
INSTANTIATE_TEST_SUITE_P(
    Texts, ChoosePortTest,
    ::testing::Values(
        ChoiceCase{"3", 3, "COM3 (/dev/ttyUSB0)", "", true},
        ChoiceCase{"COM3", 3, "COM3 (/dev/ttyUSB0)", "", true},
        ChoiceCase{"com3", 3, "COM3 (/dev/ttyUSB0)", "", true},
        ChoiceCase{"COM7", 7, "COM7",
                   "COM7 is not in the port table (see the list; KV52_PORTS=\"7=/dev/ttyUSB0\" "
                   "adds one, or give a path)",
                   true},
        ChoiceCase{"/dev/ttyS1", kPathPort, "/dev/ttyS1", "", false},
        ChoiceCase{"tcp://server:4001", kPathPort, "tcp://server:4001", "", false},
        // Five digits are no COM number people use: a file of that name.
        ChoiceCase{"12345", kPathPort, "12345", "", false},
        ChoiceCase{"COM", kPathPort, "COM", "", false}));

// COM2 is missing from the empty table as well, but the reason the table could not be read must
// win over "not in the port table".
TEST(ChoosePortTest, AFaultyTableIsTheErrorNotTheMissingNumber) {
    const PortChoice got = ChoosePort(
        "COM2",
        [](std::string* error) {
            *error = "KV52_PORTS: \"x\" is not number=path";
            return PortTable();
        },
        PortHelp{});
    EXPECT_EQ(got.error, "KV52_PORTS: \"x\" is not number=path");
}

// Letter case and leading zeros vanish from the key, so com03 and 3 both become COM3, while paths
// and URLs pass through unchanged.
TEST(PortKeyTest, EverySpellingOfANumberIsOnePort) {
    struct Row {
        const char* text;
        const char* key;
    };
    for (const Row& r : {Row{"3", "COM3"}, Row{"COM3", "COM3"}, Row{"com03", "COM3"},
                         Row{"/dev/ttyS0", "/dev/ttyS0"}, Row{"tcp://h:1", "tcp://h:1"}})
        EXPECT_EQ(PortKey(r.text), r.key) << r.text;
}

struct OpenCase {
    const char* name;
    long baud;
    // The NoSuchRate row fails without a forced call: 43000 itself is what gets refused.
    const char* failingCall;  // nullptr: none
    // The code the forced call returns, and the code OpenLine must hand on in sioResult.
    int result;
    // Empty stands for a successful open, which the test turns into the expected value of r.ok.
    const char* message;
};

class OpenLineTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenLineTest, SaysWhyAndLeavesThePortClosed) {
    const OpenCase& c = GetParam();
    FakeSerialLib lib;
    lib.setOpenable({4});
    if (c.failingCall) lib.failCall(c.failingCall, c.result);
    LineSettings line;
    line.baud = c.baud;
    line.parity = Parity::Even;
    const OpenResult r = OpenLine(lib, 4, line, "COM4 (/dev/ttyUSB1)");
    EXPECT_EQ(r.ok, !*c.message);
    EXPECT_EQ(r.message, c.message);
    // In the SettingsRefused row sio_open succeeds and sio_ioctl then fails, so OpenLine has to
    // close the port again before it returns.
    EXPECT_EQ(lib.isOpen(4), r.ok);
    if (r.ok) {
        // The test sets just baud and parity; eight data bits and one stop bit come from the
        // defaults of LineSettings.
        EXPECT_EQ(lib.modeOf(4), P_EVEN | BIT_8 | STOP_1);
        EXPECT_EQ(lib.rateOf(4), c.baud);
        // Opening must also leave the port with a write time-out above 500 ms.
        EXPECT_GT(lib.writeTimeout(4), 500);
    } else {
        EXPECT_EQ(r.sioResult, c.result);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OpenLineTest,
    ::testing::Values(
        OpenCase{"Opens", 19200, nullptr, SIO_OK, ""},
        OpenCase{"NoSuchRate", 43000, nullptr, SIO_BADPARM,
                 "the serial line cannot run at 43000 bit/s"},
        OpenCase{"Missing", 9600, "sio_open", SIO_NODEVICE,
                 "COM4 (/dev/ttyUSB1) does not exist (is the adapter plugged in? see `kv52ctl "
                 "ports`)"},
        OpenCase{"Busy", 9600, "sio_open", SIO_BUSY,
                 "COM4 (/dev/ttyUSB1) is busy: another program holds it"},
        OpenCase{"NoPermission", 9600, "sio_open", SIO_NOPERM,
                 "COM4 (/dev/ttyUSB1): permission denied; add your user to the dialout group "
                 "(sudo usermod -aG dialout $USER) and log in again"},
        OpenCase{"SettingsRefused", 9600, "sio_ioctl", SIO_FAIL,
                 "COM4 (/dev/ttyUSB1) refused the line settings: the device refused the "
                 "setting"}),
    [](const ::testing::TestParamInfo<OpenCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kv52
