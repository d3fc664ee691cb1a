// Every button of the window against kv52-sim: each value with a Set is set, read back through
// its Read and found in the simulator's registers; read-only values show what the simulator
// sent; the all-channel writes land in every register they cover; restart and communication
// reset behave as the module's two-second window says.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>

#include "e2e_window_rig.h"

namespace kv52::test {
namespace {

// Builds the key under which the simulator's state lists a register: four hex digits padded with
// zeros, so 500 becomes "0x01F4". The upper-casing applies to the digits alone; the "0x" prefix
// stays lower case, and a key spelled otherwise would find nothing.
QString Reg(int address) {
    return QStringLiteral("0x") +
           QStringLiteral("%1").arg(address, 4, 16, QLatin1Char('0')).toUpper();
}

// Fetches the state anew on each call, so it can be polled. A missing or non-numeric entry gives
// -1, which no 16-bit register value can equal, so a wrong address fails a comparison instead of
// passing as 0.
int Register(const SimProcess& sim, int address) {
    const QJsonValue v = sim.state()["registers"].toObject()[Reg(address)];
    return v.isDouble() ? v.toInt() : -1;
}

// Takes the first data word of a Modbus read reply: address, function and byte count fill bytes 0
// to 2, then comes the high byte. Data bytes FF F1 give 65521. A dump shorter than five bytes
// gives 0, the same as a genuine zero.
unsigned Word(const std::string& dump) {
    const Bytes b = codec::GetByteArrForHexString(dump);
    return b.size() >= 5 ? static_cast<unsigned>((b[3] << 8) | b[4]) : 0u;
}

// Gives each test, and each parameter case, its own simulator and window, so no case sees
// registers another one wrote and the order of the cases doesn't matter.
class LiveModule : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = std::make_unique<SimProcess>(dir.path(), std::vector<std::string>{"--seed", "11"});
        ASSERT_FALSE(sim->path().empty()) << "kv52-sim did not start";
        live = std::make_unique<LiveWindow>(sim->path());
        ASSERT_TRUE(live->open());
        live->find<QLineEdit>("Slaveaddr")->setText("1");
    }
    // The window goes first, while the simulator still holds the other end of its terminal. The
    // directory is declared before both and so outlives them.
    void TearDown() override {
        live.reset();
        sim.reset();
    }
    // Waits until the simulator's state file shows what the test expects.
    bool stateShows(const std::function<bool()>& pred) { return WaitFor(pred, kReplyWaitMs); }

    QTemporaryDir dir;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<LiveWindow> live;
};

// One value with its Set and Read buttons. A null text means the field is a list and entry is
// picked; otherwise text is typed and entry is ignored.
struct SetReadCase {
    const char* name;
    int channel;        // entry of CHx, -1 for a module-wide value
    const char* field;  // text box or list
    const char* text;   // text to type, nullptr for a list
    int entry;          // list entry to pick
    const char* setButton;
    const char* readButton;
    int reg;
    // The raw unsigned word, not the text shown: an offset of -1.5 is stored in tenths as -15,
    // which is 65536 - 15 = 65521.
    int regValue;
};

class SetAndReadBack : public LiveModule, public ::testing::WithParamInterface<SetReadCase> {};

TEST_P(SetAndReadBack, ValueReachesTheModuleAndComesBack) {
    const SetReadCase& c = GetParam();
    if (c.channel >= 0) live->select("CHx", c.channel);
    if (c.text)
        live->w().setText(c.field, c.text);
    else
        live->w().setListIndex(c.field, c.entry);
    ASSERT_TRUE(live->exchange(c.setButton));
    // Polled because the reply can reach the window before the simulator's state shows the new
    // value.
    EXPECT_TRUE(stateShows([&] { return Register(*sim, c.reg) == c.regValue; }))
        << "register " << Reg(c.reg).toStdString() << " holds " << Register(*sim, c.reg);

    // Something else in the field first, so the Read has to bring the value back.
    if (c.text)
        live->w().setText(c.field, "0");
    else
        live->w().setListIndex(c.field, c.entry == 0 ? 1 : 0);
    // The test changes neither Slaveaddr nor the port between Set and Read, even in the cases that
    // set the station, baud rate, stop bits or parity.
    ASSERT_TRUE(live->exchange(c.readButton));
    if (c.text) {
        // Compared as text, so a case must spell its number just as the window prints it.
        EXPECT_EQ(live->w().text(c.field), c.text);
    } else {
        EXPECT_EQ(live->w().listIndex(c.field), c.entry);
    }
    EXPECT_TRUE(live->boxes.empty());
}

// Per-channel registers follow each other, so the first and last channels check the address
// arithmetic: offsets run from 0x01F4 to 0x01F4 + 31 = 0x0213. The B values are split, channel 16
// at 0x05FF and channel 17 at 0x062C, hence a case on each side of the gap.
INSTANTIATE_TEST_SUITE_P(
    Live, SetAndReadBack,
    ::testing::Values(
        SetReadCase{"offsetCh1", 0, "just1", "-1.5", 0, "Command3", "Command2", 0x01F4, 65521},
        SetReadCase{"offsetCh32", 31, "just1", "12.7", 0, "Command3", "Command2", 0x0213, 127},
        SetReadCase{"kCh1", 0, "Array_Rp", "3950", 0, "Command10", "Command9", 0x0604, 3950},
        SetReadCase{"kCh32", 31, "Array_Rp", "65535", 0, "Command10", "Command9", 0x0623, 65535},
        SetReadCase{"bCh16", 15, "Array_Bx", "3435", 0, "B_set", "B_read", 0x05FF, 3435},
        SetReadCase{"bCh17", 16, "Array_Bx", "1234", 0, "B_set", "B_read", 0x062C, 1234},
        SetReadCase{"typeCh2", 1, "Array_type_CH1", nullptr, 3, "Command26", "Command27", 0x00DD,
                    31},
        SetReadCase{"typeCh32", 31, "Array_type_CH1", nullptr, 2, "Command26", "Command27", 0x00FB,
                    30},
        SetReadCase{"enableCh4", 3, "CH_EN", nullptr, 0, "Command16", "Command15", 0x025B, 0},
        SetReadCase{"station", -1, "fhGPRSaddr", "5", 0, "Command21", "Command20", 0x001E, 5},
        SetReadCase{"baud", -1, "bt", nullptr, 7, "Command6", "Command7", 0x001F, 7},
        SetReadCase{"stopBits", -1, "usart_stop", nullptr, 2, "Command64", "Command65", 0x0022, 2},
        SetReadCase{"parity", -1, "usart_PS", nullptr, 1, "Command60", "Command57", 0x0023, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadOnlyCase {
    const char* name;
    const char* button;
    const char* field;
    int channel;
};

class ReadOnlyValues : public LiveModule, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyValues, ShowWhatTheModuleSent) {
    const ReadOnlyCase& c = GetParam();
    if (c.channel >= 0) live->select("CHx", c.channel);
    ASSERT_TRUE(live->exchange(c.button));
    const std::string reply = sim->lastReplyDump();
    const unsigned w = Word(reply);
    if (std::string(c.field) == "CH1") {
        // The word is signed tenths of a degree. The sign is written separately because -5 / 10 is
        // 0 and would lose it: -5 must read "-0.5", while 230 reads "23" with no decimal.
        const int v = static_cast<std::int16_t>(w);
        const std::string expected =
            (v < 0 ? "-" : "") + std::to_string(std::abs(v) / 10) +
            (std::abs(v) % 10 ? "." + std::to_string(std::abs(v) % 10) : "");
        EXPECT_EQ(live->w().text(c.field), expected);
    } else {
        EXPECT_EQ(live->w().text(c.field), std::to_string(w));
    }
    if (std::string(c.field) == "random_ID") {
        EXPECT_EQ(static_cast<int>(w), Register(*sim, 0x0021));
    }
}

INSTANTIATE_TEST_SUITE_P(Live, ReadOnlyValues,
                         ::testing::Values(ReadOnlyCase{"temperature", "Command8", "CH1", 6},
                                           ReadOnlyCase{"resistance", "Command11", "resistance", 9},
                                           ReadOnlyCase{"randomId", "Command58", "random_ID", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AllChannelCase {
    const char* name;
    const char* button;
    const char* field;
    const char* text;  // nullptr: pick `entry` in the list
    int entry;
    int first;  // first register written
    int count;
    int value;
    // Sixteen registers from here are compared before and after the write.
    int untouchedFirst;  // a range the write must not reach, or -1
};

class AllChannelWrites : public LiveModule, public ::testing::WithParamInterface<AllChannelCase> {};

TEST_P(AllChannelWrites, LandInEveryRegisterTheyCover) {
    const AllChannelCase& c = GetParam();
    live->w().setListIndex("CHx", -1);  // the channel list plays no part
    std::vector<int> untouched;
    if (c.untouchedFirst >= 0)
        for (int r = 0; r < 16; ++r) untouched.push_back(Register(*sim, c.untouchedFirst + r));
    if (c.text)
        live->w().setText(c.field, c.text);
    else
        live->w().setListIndex(c.field, c.entry);
    ASSERT_TRUE(live->exchange(c.button));
    EXPECT_TRUE(stateShows([&] {
        for (int r = 0; r < c.count; ++r)
            if (Register(*sim, c.first + r) != c.value) return false;
        return true;
    }));
    // Checked only after the covered range has shown the new value; an earlier look could compare
    // the old state with itself and prove nothing.
    for (std::size_t r = 0; r < untouched.size(); ++r)
        EXPECT_EQ(Register(*sim, c.untouchedFirst + static_cast<int>(r)), untouched[r]);
    EXPECT_TRUE(live->boxes.empty());
}

// 40000 doesn't fit a signed 16-bit number, so that case checks the value is sent unsigned.
// Command14 covers only 0x05F0 to 0x05FF, and its case checks that the block at 0x062C, where
// channel 17 starts, keeps its values.
INSTANTIATE_TEST_SUITE_P(
    Live, AllChannelWrites,
    ::testing::Values(
        AllChannelCase{"typeNtc", "Command12", "Array_type_CH1", nullptr, 3, 0x00DC, 32, 31, -1},
        AllChannelCase{"enableOff", "Command17", "CH_EN", nullptr, 0, 0x0258, 32, 0, -1},
        AllChannelCase{"k3950", "Command13", "Array_Rp", "3950", 0, 0x0604, 32, 3950, -1},
        AllChannelCase{"kAbove32767", "Command13", "Array_Rp", "40000", 0, 0x0604, 32, 40000, -1},
        AllChannelCase{"bHiddenButton", "Command14", "Array_Bx", "3435", 0, 0x05F0, 16, 3435,
                       0x062C}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveModule, RestartThenResetWithinTwoSecondsSaysResetDone) {
    ASSERT_TRUE(live->exchange("Command59"));
    // Confirms the restart before the reset is sent. This wait uses up part of the two seconds, so
    // slow steps added here could push the reset out of the window.
    EXPECT_TRUE(stateShows([&] { return sim->state()["restarts"].toInt() == 1; }));
    ASSERT_TRUE(live->exchange("Command83"));
    ASSERT_EQ(live->boxes.size(), 1u);
    EXPECT_EQ(live->boxes[0].text, QStringLiteral("复位成功"));
    EXPECT_EQ(live->boxes[0].icon, MsgIcon::None);
    EXPECT_EQ(live->boxes[0].title, QStringLiteral("kv52"));
}

TEST_F(LiveModule, ResetAfterTheTwoSecondWindowSaysNothing) {
    // Waits half a second beyond the two-second window, so kReplyWaitMs must be long enough for
    // the uptime to get there.
    EXPECT_TRUE(stateShows([&] { return sim->state()["uptime_ms"].toInt() > 2500; }));
    ASSERT_TRUE(live->exchange("Command83"));
    EXPECT_TRUE(live->boxes.empty());
    // The module's refusal is logged like any reply.
    EXPECT_NE(live->w().monitorText().find(sim->lastReplyDump()), std::string::npos);
}

TEST_F(LiveModule, StationAddressAboveOneByteIsRefusedAndNothingIsSent) {
    // A channel is selected so that the address is the only thing left to refuse.
    live->select("CHx", 0);
    live->find<QLineEdit>("Slaveaddr")->setText("300");
    const std::string before = live->w().monitorText();
    // A plain click, since exchange would wait for a reply that must not come. The unchanged
    // monitor text shows that nothing was sent.
    live->click("Command8");
    ASSERT_EQ(live->boxes.size(), 1u);
    EXPECT_NE(live->boxes[0].text.indexOf(QStringLiteral("0")), -1);
    EXPECT_EQ(live->w().monitorText(), before);
}

}  // namespace
}  // namespace kv52::test
