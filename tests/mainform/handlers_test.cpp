// Every Read, Set and all-channel button: the exact frame on the line, and what a missing
// selection or an unusable number does instead.
#include <gtest/gtest.h>

#include <functional>

#include "form_rig.h"

namespace kv52::test {
namespace {

using Click = void (MainForm::*)();

// One control to fill in before a click, or to check after it. Leaving out the index selects the
// text route. The marker is -2 because -1 is a real list value, meaning no selection: the
// SlaveEmpty row expects exactly that of "bt" after the click.
struct Input {
    const char* control;
    // Rows that set a list pass nullptr here, so this pointer may be read only when index is -2.
    const char* text;  // for a text field
    int index = -2;    // for a list (-2: text field)
};

// The pair carries its own leading space, so the result can be appended straight to a frame
// header: Repeat(" 00 1F", 2) gives " 00 1F 00 1F". With n at 0 the result is empty.
std::string Repeat(std::string_view pair, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += pair;
    return out;
}

// One click with its expected frame. In the rows, a read is function 03 with a register and a
// count of 1, and a single set is function 06 with a register and a value. The register is a base
// plus the channel index: TempCh32 uses index 31, so 0028 + 1F gives 0047. B values sit in two
// blocks: index 15 is 05F0 + 0F = 05FF, while index 16 starts again at 062C.
struct FrameRow {
    // Becomes the suffix of the test's name, so it must be unique within its suite and hold only
    // letters, digits and underscores, or GoogleTest rejects the registration.
    const char* name;
    Click click;
    // Kept as text because the handler parses what was typed: " 7 " is station 7, and halves round
    // to the even neighbour, so "2.5" gives 02 and "3.5" gives 04.
    std::string slave;
    // Zero-based, so channel 1 is index 0 and channel 32 is index 31. With -1 the row also shows
    // that the handler does not need a channel.
    int channel;  // index in CHx, -1 none
    std::vector<Input> inputs;
    std::string frame;  // hex dump of what goes on the line, CRC included
    PendingKind kind;   // afterwards
};

void Apply(FakeView& v, const std::vector<Input>& inputs) {
    for (const auto& in : inputs) {
        // The marker decides the setter. An index of -1 takes the other branch and clears the
        // selection.
        if (in.index == -2) {
            v.setText(in.control, in.text);
        } else {
            v.setListIndex(in.control, in.index);
        }
    }
}

// Opens the port, fills in the window and presses the button, with PendingKind at kUntouched
// before.
void Press(FormRig& rig, Click click, const std::string& slave, int channel,
           const std::vector<Input>& inputs) {
    // Has to come first: it loads the window, which sets selections of its own, and then empties
    // the write log, the message boxes and the monitor. What the tests find there afterwards stems
    // from the steps below.
    rig.loadAndOpen();
    rig.view.setText("Slaveaddr", slave);
    rig.view.setListIndex("CHx", channel);
    // Applied after the station and the channel, so a row that names one of those controls in its
    // inputs would override them.
    Apply(rig.view, inputs);
    // Set as the last step before the click, so that a different value afterwards can only have
    // been stored by the handler.
    rig.form->PendingKind = kUntouched;
    (rig.form.get()->*click)();
}

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// FrameRow. Without it a failing test would print the row as raw bytes.
void PrintTo(const FrameRow& r, std::ostream* os) {
    *os << r.name;
}

class FrameTest : public ::testing::TestWithParam<FrameRow> {};

// The clock is not moved after the click, so the frame has to be written by the handler itself and
// not by a later timer tick.
TEST_P(FrameTest, SendsExactlyThisFrame) {
    const FrameRow& row = GetParam();
    FormRig rig;
    Press(rig, row.click, row.slave, row.channel, row.inputs);

    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(rig.view.boxes.empty()) << rig.view.boxes.front().text;
    // Stops the test here if nothing was sent, since the lines below index the first frame. The
    // exact count also catches a frame that is sent twice.
    ASSERT_EQ(rig.lib.written.size(), 1u);
    EXPECT_EQ(rig.lastWritten(), row.frame);
    // The dump comparison already fixes the two CRC bytes. This check asks the codec as well, so
    // the frame and the routine that verifies CRCs have to agree.
    EXPECT_TRUE(
        codec::CheckCRC(rig.lib.written[0], static_cast<std::int16_t>(rig.lib.written[0].size())));
    // Because the kind was kUntouched before the click, a row with PendingKind::None proves that
    // the handler stored None and did not just leave the field alone.
    EXPECT_EQ(rig.form->PendingKind, row.kind);
    // The comparison covers the whole monitor, so it also shows that the frame is logged once,
    // with the heading and the dump on separate lines.
    EXPECT_EQ(rig.view.monitor, "发送: \r\n" + row.frame + "\r\n");
}

// A write of many registers: function 10, first register 00DC, 0020 = 32 registers, 40 = 64 data
// bytes, then the values and the CRC. The value 001F is 31, the code that list entry 3 stands for.
const std::string kTypeAll = "01 10 00 DC 00 20 40" + Repeat(" 00 1F", 32) + " B7 16";
const std::string kEnableAll = "01 10 02 58 00 20 40" + Repeat(" 00 01", 32) + " DE 35";
// 3950 is 0F6E, since 15 * 256 + 110 = 3950. The same value is repeated for the 32 registers from
// 0604 on.
const std::string kK3950All = "01 10 06 04 00 20 40" + Repeat(" 0F 6E", 32) + " 3B F3";
// -1 goes out as its 16-bit two's complement, FFFF, which is also how 65535 is sent. The line does
// not tell the two apart.
const std::string kKMinus1All = "01 10 06 04 00 20 40" + Repeat(" FF FF", 32) + " 37 EE";
// Only 16 registers (0010) and 32 data bytes (20), from 05F0 to 05FF, which is the block that the
// single reads use for channels 1 to 16. 3435 is 0D6B.
const std::string kB3435All = "01 10 05 F0 00 10 20" + Repeat(" 0D 6B", 16) + " 5D 61";

// Cuts a hex dump after a number of whole bytes. A byte takes two digits and a separating space,
// and the last one has no space after it, so 71 bytes are 71 * 3 - 1 = 212 characters. The count
// must be at least 1: with 0 the unsigned subtraction wraps round and the whole dump comes back.
std::string Prefix(std::string_view frame, std::size_t bytes) {
    return std::string(frame.substr(0, bytes * 3 - 1));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Handlers, FrameTest,
    ::testing::Values(
        FrameRow{"TempCh1", &MainForm::Command8_Click, "1", 0, {}, "01 03 00 28 00 01 04 02", PendingKind::ReadTemp},
        FrameRow{"TempCh32", &MainForm::Command8_Click, "1", 31, {}, "01 03 00 47 00 01 34 1F", PendingKind::ReadTemp},
        FrameRow{"OffsetReadCh1", &MainForm::Command2_Click, "1", 0, {}, "01 03 01 F4 00 01 C4 04", PendingKind::ReadOffset},
        FrameRow{"OffsetReadCh32", &MainForm::Command2_Click, "1", 31, {}, "01 03 02 13 00 01 74 77", PendingKind::ReadOffset},
        FrameRow{"OffsetSetNegative", &MainForm::Command3_Click, "1", 0, {{"just1", "-1.5"}}, "01 06 01 F4 FF F1 49 B0", PendingKind::None},
        FrameRow{"OffsetSetCh20", &MainForm::Command3_Click, "1", 19, {{"just1", " 12.7 "}}, "01 06 02 07 00 7F 78 53", PendingKind::None},
        FrameRow{"OffsetSetLowestTenths", &MainForm::Command3_Click, "1", 0, {{"just1", "-3276.8"}}, "01 06 01 F4 80 00 A8 04", PendingKind::None},
        FrameRow{"KReadCh1", &MainForm::Command9_Click, "1", 0, {}, "01 03 06 04 00 01 C5 43", PendingKind::ReadK},
        FrameRow{"KReadCh32", &MainForm::Command9_Click, "1", 31, {}, "01 03 06 23 00 01 75 48", PendingKind::ReadK},
        FrameRow{"KSet65535Ch32", &MainForm::Command10_Click, "1", 31, {{"Array_Rp", "65535"}}, "01 06 06 23 FF FF 79 38", PendingKind::None},
        FrameRow{"KSetMostNegative", &MainForm::Command10_Click, "1", 0, {{"Array_Rp", "-32768"}}, "01 06 06 04 80 00 A9 43", PendingKind::None},
        FrameRow{"KSetHalfToEven", &MainForm::Command10_Click, "1", 0, {{"Array_Rp", "2.5"}}, "01 06 06 04 00 02 49 42", PendingKind::None},
        FrameRow{"BReadCh1", &MainForm::B_read_Click, "1", 0, {}, "01 03 05 F0 00 01 84 F5", PendingKind::ReadB},
        FrameRow{"BReadCh16", &MainForm::B_read_Click, "1", 15, {}, "01 03 05 FF 00 01 B4 F6", PendingKind::ReadB},
        FrameRow{"BReadCh17", &MainForm::B_read_Click, "1", 16, {}, "01 03 06 2C 00 01 45 4B", PendingKind::ReadB},
        FrameRow{"BReadCh32", &MainForm::B_read_Click, "1", 31, {}, "01 03 06 3B 00 01 F5 4F", PendingKind::ReadB},
        FrameRow{"BSetCh16", &MainForm::B_set_Click, "1", 15, {{"Array_Bx", "3435"}}, "01 06 05 FF 0D 6B FC 49", PendingKind::None},
        FrameRow{"BSetCh17Above32767", &MainForm::B_set_Click, "1", 16, {{"Array_Bx", "40000"}}, "01 06 06 2C 9C 40 20 7B", PendingKind::None},
        FrameRow{"ResistanceCh1", &MainForm::Command11_Click, "1", 0, {}, "01 03 06 68 00 01 05 5E", PendingKind::ReadResistance},
        FrameRow{"ResistanceCh32", &MainForm::Command11_Click, "1", 31, {}, "01 03 06 87 00 01 34 AB", PendingKind::ReadResistance},
        FrameRow{"TypeReadCh1", &MainForm::Command27_Click, "1", 0, {}, "01 03 00 DC 00 01 45 F0", PendingKind::ReadType},
        FrameRow{"TypeReadCh32", &MainForm::Command27_Click, "1", 31, {}, "01 03 00 FB 00 01 F5 FB", PendingKind::ReadType},
        FrameRow{"TypeSetNtcCh2", &MainForm::Command26_Click, "1", 1, {{"Array_type_CH1", nullptr, 3}}, "01 06 00 DD 00 1F 58 38", PendingKind::None},
        FrameRow{"TypeSetResCh32", &MainForm::Command26_Click, "1", 31, {{"Array_type_CH1", nullptr, 2}}, "01 06 00 FB 00 1E 78 33", PendingKind::None},
        FrameRow{"EnableReadCh1", &MainForm::Command15_Click, "1", 0, {}, "01 03 02 58 00 01 04 61", PendingKind::ReadEnable},
        FrameRow{"EnableReadCh32", &MainForm::Command15_Click, "1", 31, {}, "01 03 02 77 00 01 35 A8", PendingKind::ReadEnable},
        FrameRow{"EnableSetOnCh32", &MainForm::Command16_Click, "1", 31, {{"CH_EN", nullptr, 1}}, "01 06 02 77 00 01 F9 A8", PendingKind::None},
        FrameRow{"StationRead", &MainForm::Command20_Click, "1", -1, {}, "01 03 00 1E 00 01 E4 0C", PendingKind::ReadStation},
        FrameRow{"StationSet300", &MainForm::Command21_Click, "1", -1, {{"fhGPRSaddr", "300"}}, "01 06 00 1E 01 2C E9 81", PendingKind::None},
        FrameRow{"BaudRead", &MainForm::Command7_Click, "1", -1, {}, "01 03 00 1F 00 01 B5 CC", PendingKind::ReadBaud},
        FrameRow{"BaudSet115200", &MainForm::Command6_Click, "1", -1, {{"bt", nullptr, 11}}, "01 06 00 1F 00 0B F9 CB", PendingKind::None},
        FrameRow{"ModuleTempRead", &MainForm::Command25_Click, "1", -1, {}, "01 03 00 20 00 01 85 C0", PendingKind::ReadModuleTemp},
        FrameRow{"RandomIdRead", &MainForm::Command58_Click, "1", -1, {}, "01 03 00 21 00 01 D4 00", PendingKind::ReadRandomId},
        FrameRow{"StopRead", &MainForm::Command65_Click, "1", -1, {}, "01 03 00 22 00 01 24 00", PendingKind::ReadStopBits},
        FrameRow{"StopSet2", &MainForm::Command64_Click, "1", -1, {{"usart_stop", nullptr, 2}}, "01 06 00 22 00 02 A8 01", PendingKind::None},
        FrameRow{"ParityRead", &MainForm::Command57_Click, "1", -1, {}, "01 03 00 23 00 01 75 C0", PendingKind::ReadParity},
        FrameRow{"ParitySetEven", &MainForm::Command60_Click, "1", -1, {{"usart_PS", nullptr, 2}}, "01 06 00 23 00 02 F9 C1", PendingKind::None},
        FrameRow{"Restart", &MainForm::Command59_Click, "1", -1, {}, "01 06 00 25 55 AA 27 2E", PendingKind::None},
        FrameRow{"CommReset", &MainForm::Command83_Click, "1", -1, {}, "01 06 01 09 A5 5A A3 5F", PendingKind::CommReset},
        FrameRow{"StationBroadcast", &MainForm::Command8_Click, "0", 0, {}, "00 03 00 28 00 01 05 D3", PendingKind::ReadTemp},
        FrameRow{"StationHighest", &MainForm::Command8_Click, "255", 0, {}, "FF 03 00 28 00 01 11 DC", PendingKind::ReadTemp},
        FrameRow{"StationHalfDown", &MainForm::Command8_Click, "2.5", 0, {}, "02 03 00 28 00 01 04 31", PendingKind::ReadTemp},
        FrameRow{"StationHalfUp", &MainForm::Command8_Click, "3.5", 0, {}, "04 03 00 28 00 01 04 57", PendingKind::ReadTemp},
        FrameRow{"StationWithSpaces", &MainForm::Command8_Click, " 7 ", 0, {}, "07 03 00 28 00 01 04 64", PendingKind::ReadTemp},
        FrameRow{"AllTypeNtc", &MainForm::Command12_Click, "1", -1, {{"Array_type_CH1", nullptr, 3}}, kTypeAll, PendingKind::None},
        FrameRow{"AllEnableOn", &MainForm::Command17_Click, "1", -1, {{"CH_EN", nullptr, 1}}, kEnableAll, PendingKind::None},
        FrameRow{"AllK3950", &MainForm::Command13_Click, "1", -1, {{"Array_Rp", "3950"}}, kK3950All, PendingKind::None},
        FrameRow{"AllKMinus1", &MainForm::Command13_Click, "1", 5, {{"Array_Rp", "-1"}}, kKMinus1All, PendingKind::None},
        FrameRow{"AllB3435", &MainForm::Command14_Click, "1", -1, {{"Array_Bx", "3435"}}, kB3435All, PendingKind::None}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The all-channel frames whose CRC the rows above cannot state: check the data and the length.
struct AllValueRow {
    // As in FrameRow, this ends up in the test's name and must be unique among these rows.
    const char* name;
    Click click;
    // The rows name the K field "Array_Rp" or the B field "Array_Bx", and it has to be the one
    // that the clicked handler reads.
    const char* field;
    const char* text;
    // Seven header bytes and the values: 20 characters plus 32 * 6 makes 212 for a K row, which is
    // what Prefix returns for a 73-byte frame.
    std::string data;  // the frame without its CRC
};

void PrintTo(const AllValueRow& r, std::ostream* os) {
    *os << r.name;
}

class AllValueTest : public ::testing::TestWithParam<AllValueRow> {};

// Covers rounding and values above 32767 on the all-channel buttons. Halves go to the even
// neighbour, so 2.5 is sent as 0002 and 3.5 as 0004, and 40000 keeps its unsigned form 9C40.
TEST_P(AllValueTest, RepeatsTheEncodedValue) {
    const AllValueRow& row = GetParam();
    FormRig rig;
    // No channel is chosen after this, as the all-channel buttons send without one.
    rig.loadAndOpen();
    rig.view.setText("Slaveaddr", "1");
    rig.view.setText(row.field, row.text);
    (rig.form.get()->*row.click)();
    ASSERT_EQ(rig.lib.written.size(), 1u);
    const Bytes& frame = rig.lib.written[0];
    // The last two bytes are the CRC. They are left out of the comparison here and verified by the
    // next line instead.
    EXPECT_EQ(Prefix(codec::GetHEXString(frame), frame.size() - 2), row.data);
    EXPECT_TRUE(codec::CheckCRC(frame, static_cast<std::int16_t>(frame.size())));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AllChannels, AllValueTest,
    ::testing::Values(AllValueRow{"KHalfDown", &MainForm::Command13_Click, "Array_Rp", "2.5",
                                  "01 10 06 04 00 20 40" + Repeat(" 00 02", 32)},
        AllValueRow{"KHalfUp", &MainForm::Command13_Click, "Array_Rp", "3.5", "01 10 06 04 00 20 40" + Repeat(" 00 04", 32)},
        AllValueRow{"KAbove32767", &MainForm::Command13_Click, "Array_Rp", "40000", "01 10 06 04 00 20 40" + Repeat(" 9C 40", 32)},
        AllValueRow{"BAbove32767", &MainForm::Command14_Click, "Array_Bx", "65535", "01 10 05 F0 00 10 20" + Repeat(" FF FF", 16)}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(AllChannels, FramesHave73And41Bytes) {
    // 7 header bytes, 32 * 2 data bytes and 2 CRC bytes make 73; with 16 registers it is 7 + 32 +
    // 2 = 41. The sizes are taken from the expected strings, which FrameTest ties to what the
    // handlers really send.
    EXPECT_EQ(codec::GetByteArrForHexString(kTypeAll).size(), 73u);
    EXPECT_EQ(codec::GetByteArrForHexString(kB3435All).size(), 41u);
}

// What a handler does instead of sending: which message, and what the steps before it left.
struct RefusalRow {
    // The outcome depends on the order of the handler's steps, and the rows pin that order.
    // Command8_Click clears its field and stores its kind before it looks at the channel, so a
    // missing channel still leaves ReadTemp. Command2_Click looks at the channel first and leaves
    // both alone.
    const char* name;
    Click click;
    std::string slave;
    int channel;
    std::vector<Input> inputs;
    // Compared in full, including any trailing line break.
    std::string message;
    MsgIcon icon;
    PendingKind kind;          // afterwards (kUntouched: as before the click)
    // An entry with text and no index compares the visible text even for a list, as TypeSetNoType
    // does with the prompt in "Array_type_CH1". An empty vector means that the row makes no claim
    // about the fields.
    std::vector<Input> after;  // fields and lists as the steps leave them
};

void PrintTo(const RefusalRow& r, std::ostream* os) {
    *os << r.name;
}

class RefusalTest : public ::testing::TestWithParam<RefusalRow> {};

// Exactly one message is expected even when two inputs are bad. SlaveBeforeValue has station 999
// and offset "x", and only the station is reported because it is checked first.
TEST_P(RefusalTest, TellsTheUserAndSendsNothing) {
    const RefusalRow& row = GetParam();
    FormRig rig;
    Press(rig, row.click, row.slave, row.channel, row.inputs);

    EXPECT_TRUE(rig.lib.written.empty());
    // The monitor logs frames that were sent, so a refused click must not leave a heading or a
    // dump there.
    EXPECT_EQ(rig.view.monitor, "");
    // Ends the test if there is no message, because the next lines index the first box.
    ASSERT_EQ(rig.view.boxes.size(), 1u);
    EXPECT_EQ(rig.view.boxes[0].text, row.message);
    EXPECT_EQ(rig.view.boxes[0].icon, row.icon);
    EXPECT_EQ(rig.view.boxes[0].title, "");
    // In the BadInput rows the kind has changed although nothing was sent: the handlers store it
    // before they parse the station. Code that reads PendingKind cannot take it as proof that a
    // request is on the line.
    EXPECT_EQ(rig.form->PendingKind, row.kind);
    for (const auto& in : row.after) {
        // The same marker as in Apply, so a row describes the state before and after the click in
        // one notation.
        if (in.index == -2) {
            EXPECT_EQ(rig.view.text(in.control), in.text) << in.control;
        } else {
            EXPECT_EQ(rig.view.listIndex(in.control), in.index) << in.control;
        }
    }
}

const std::string kNoChannel = "请先选择通道";
// The trailing line break belongs to the expected text here and in kNoEntry, while kNoChannel has
// none.
const std::string kNoType = "请先选择类型\r\n";
const std::string kNoEntry = "请先选择\r\n";
// The range applies after rounding: "255.5" becomes 256 and is refused. Cut to one byte, 256 would
// be 0, the broadcast address, and 300 would be 44.
const std::string kBadSlave = "站地址 (Slaveaddr) 无效：请输入 0 ~ 255 之间的数值，0 为广播";
// The offset travels in tenths as a signed 16-bit number, which gives these limits: -3276.8 is
// -32768, sent as 8000, and -1.5 is -15, sent as FFF1.
const std::string kBadOffset = "偏移值 (just1) 无效：请输入 -3276.8 ~ 3276.7 之间的数值";
// The range joins the signed and the unsigned reading of 16 bits, so both -32768 and 65535 are
// accepted, and 65536 is the first value refused.
const std::string kBadK = "K值 (Array_Rp) 无效：请输入 -32768 ~ 65535 之间的数值";
const std::string kBadB = "B值 (Array_Bx) 无效：请输入 -32768 ~ 65535 之间的数值";
// The station to be stored fills a whole register, so 300 is allowed here (012C), although the
// station a frame is addressed to ends at 255.
const std::string kBadStation = "站地址设置 (fhGPRSaddr) 无效：请输入 0 ~ 65535 之间的数值";
// The rows use this icon for a missing selection and kInfo for a number that cannot be used.
constexpr auto kNone = MsgIcon::None;
constexpr auto kInfo = MsgIcon::Information;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    MissingSelection, RefusalTest,
    ::testing::Values(
        RefusalRow{"TempReadClearsAndStoresFirst", &MainForm::Command8_Click, "1", -1, {{"CH1", "25.3"}}, kNoChannel, kNone, PendingKind::ReadTemp, {{"CH1", " "}}},
        RefusalRow{"OffsetReadTouchesNothing", &MainForm::Command2_Click, "1", -1, {{"just1", "1.5"}}, kNoChannel, kNone, kUntouched, {{"just1", "1.5"}}},
        RefusalRow{"OffsetSet", &MainForm::Command3_Click, "1", -1, {{"just1", "1.5"}}, kNoChannel, kNone, kUntouched, {}},
        RefusalRow{"KRead", &MainForm::Command9_Click, "1", -1, {{"Array_Rp", "7"}}, kNoChannel, kNone, PendingKind::ReadK, {{"Array_Rp", " "}}},
        RefusalRow{"KSet", &MainForm::Command10_Click, "1", -1, {{"Array_Rp", "7"}}, kNoChannel, kNone, kUntouched, {}},
        RefusalRow{"BRead", &MainForm::B_read_Click, "1", -1, {{"Array_Bx", "7"}}, kNoChannel, kNone, PendingKind::ReadB, {{"Array_Bx", " "}}},
        RefusalRow{"BSet", &MainForm::B_set_Click, "1", -1, {{"Array_Bx", "7"}}, kNoChannel, kNone, kUntouched, {}},
        RefusalRow{"ResistanceRead", &MainForm::Command11_Click, "1", -1, {{"resistance", "9"}}, kNoChannel, kNone, kUntouched, {{"resistance", "9"}}},
        RefusalRow{"TypeRead", &MainForm::Command27_Click, "1", -1, {{"Array_type_CH1", nullptr, 1}}, kNoChannel, kNone, kUntouched, {{"Array_type_CH1", nullptr, 1}}},
        RefusalRow{"TypeSetNoChannel", &MainForm::Command26_Click, "1", -1, {{"Array_type_CH1", nullptr, 1}}, kNoChannel, kNone, PendingKind::None, {}},
        RefusalRow{"TypeSetNoType", &MainForm::Command26_Click, "1", 0, {}, kNoType, kNone, PendingKind::None, {{"Array_type_CH1", "请选择"}}},
        RefusalRow{"EnableRead", &MainForm::Command15_Click, "1", -1, {{"CH_EN", nullptr, 1}}, kNoChannel, kNone, kUntouched, {{"CH_EN", nullptr, 1}}},
        RefusalRow{"EnableSetNoChannel", &MainForm::Command16_Click, "1", -1, {{"CH_EN", nullptr, 1}}, kNoChannel, kNone, PendingKind::None, {}},
        RefusalRow{"EnableSetNoEntry", &MainForm::Command16_Click, "1", 0, {}, kNoType, kNone, PendingKind::None, {}},
        RefusalRow{"BaudSet", &MainForm::Command6_Click, "1", -1, {}, kNoEntry, kNone, kUntouched, {}},
        RefusalRow{"StopSet", &MainForm::Command64_Click, "1", -1, {}, kNoEntry, kNone, kUntouched, {}},
        RefusalRow{"ParitySet", &MainForm::Command60_Click, "1", -1, {}, kNoEntry, kNone, kUntouched, {}},
        RefusalRow{"AllTypeInitialText", &MainForm::Command12_Click, "1", 0, {}, kNoType, kNone, PendingKind::None, {}},
        RefusalRow{"AllEnable", &MainForm::Command17_Click, "1", 0, {}, kNoType, kNone, PendingKind::None, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    BadInput, RefusalTest,
    ::testing::Values(
        RefusalRow{"Slave256WouldBeBroadcast", &MainForm::Command8_Click, "256", 0, {{"CH1", "1"}}, kBadSlave, kInfo, PendingKind::ReadTemp, {{"CH1", " "}}},
        RefusalRow{"Slave300WouldBeStation44", &MainForm::Command21_Click, "300", -1, {{"fhGPRSaddr", "5"}}, kBadSlave, kInfo, PendingKind::None, {{"fhGPRSaddr", "5"}}},
        RefusalRow{"SlaveRoundsTo256", &MainForm::Command59_Click, "255.5", -1, {}, kBadSlave, kInfo, PendingKind::None, {}},
        RefusalRow{"SlaveNegative", &MainForm::Command83_Click, "-1", -1, {}, kBadSlave, kInfo, PendingKind::CommReset, {}},
        RefusalRow{"SlaveEmpty", &MainForm::Command7_Click, "", -1, {{"bt", nullptr, 5}}, kBadSlave, kInfo, PendingKind::ReadBaud, {{"bt", nullptr, -1}}},
        RefusalRow{"SlaveNotANumber", &MainForm::Command13_Click, "one", -1, {{"Array_Rp", "5"}}, kBadSlave, kInfo, PendingKind::None, {}},
        RefusalRow{"SlaveBeforeValue", &MainForm::Command3_Click, "999", 0, {{"just1", "x"}}, kBadSlave, kInfo, PendingKind::None, {{"just1", "x"}}},
        RefusalRow{"SlaveOnAllType", &MainForm::Command12_Click, "1e2", -1, {{"Array_type_CH1", nullptr, 0}}, kBadSlave, kInfo, PendingKind::None, {}},
        RefusalRow{"OffsetLeftBlankByRead", &MainForm::Command3_Click, "1", 0, {{"just1", " "}}, kBadOffset, kInfo, PendingKind::None, {{"just1", " "}}},
        RefusalRow{"OffsetTooHigh", &MainForm::Command3_Click, "1", 0, {{"just1", "3276.8"}}, kBadOffset, kInfo, PendingKind::None, {{"just1", "3276.8"}}},
        RefusalRow{"OffsetNotANumber", &MainForm::Command3_Click, "1", 0, {{"just1", "1,5"}}, kBadOffset, kInfo, PendingKind::None, {}},
        RefusalRow{"KEmpty", &MainForm::Command10_Click, "1", 0, {{"Array_Rp", ""}}, kBadK, kInfo, PendingKind::None, {}},
        RefusalRow{"KTooHigh", &MainForm::Command10_Click, "1", 0, {{"Array_Rp", "65536"}}, kBadK, kInfo, PendingKind::None, {{"Array_Rp", "65536"}}},
        RefusalRow{"KTooLow", &MainForm::Command10_Click, "1", 0, {{"Array_Rp", "-32769"}}, kBadK, kInfo, PendingKind::None, {}},
        RefusalRow{"BTooHigh", &MainForm::B_set_Click, "1", 20, {{"Array_Bx", "70000"}}, kBadB, kInfo, PendingKind::None, {}},
        RefusalRow{"BLeftBlankByRead", &MainForm::B_set_Click, "1", 0, {{"Array_Bx", " "}}, kBadB, kInfo, PendingKind::None, {}},
        RefusalRow{"StationTooHigh", &MainForm::Command21_Click, "1", -1, {{"fhGPRSaddr", "65536"}}, kBadStation, kInfo, PendingKind::None, {}},
        RefusalRow{"StationNegative", &MainForm::Command21_Click, "1", -1, {{"fhGPRSaddr", "-1"}}, kBadStation, kInfo, PendingKind::None, {}},
        RefusalRow{"StationLeftBlankByRead", &MainForm::Command21_Click, "1", -1, {{"fhGPRSaddr", " "}}, kBadStation, kInfo, PendingKind::None, {}},
        RefusalRow{"AllKTooHigh", &MainForm::Command13_Click, "1", -1, {{"Array_Rp", "65536"}}, kBadK, kInfo, PendingKind::None, {}},
        RefusalRow{"AllKHex", &MainForm::Command13_Click, "1", -1, {{"Array_Rp", "0x10"}}, kBadK, kInfo, PendingKind::None, {}},
        RefusalRow{"AllBEmpty", &MainForm::Command14_Click, "1", -1, {{"Array_Bx", ""}}, kBadB, kInfo, PendingKind::None, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(Conversions, ListIndexToTypeAndBack) {
    struct Row {
        int entry, code;
    };
    // The entries are not the codes: 2 and 3 stand for 30 and 31, which appear as 1E and 1F in the
    // frames. Both directions are run on the same pairs, so the two mappings cannot drift apart.
    for (const Row r : {Row{0, 0}, Row{1, 1}, Row{2, 30}, Row{3, 31}}) {
        // -7 is neither an entry nor a code, so a conversion that leaves its output alone fails
        // the check.
        int code = -7;
        MainForm::ListIndex_to_type(r.entry, code);
        EXPECT_EQ(code, r.code);
        int entry = -7;
        MainForm::type_to_ListIndex(r.code, entry);
        EXPECT_EQ(entry, r.entry);
    }
    // A caller must give the output a value beforehand, since for an unknown entry that value is
    // what remains.
    int code = 42;
    MainForm::ListIndex_to_type(4, code);
    EXPECT_EQ(code, 42) << "an entry outside the list leaves the code unchanged";
    // The way back behaves differently: an unknown code overwrites the output with -1, which
    // leaves a list without a selection.
    int entry = 42;
    MainForm::type_to_ListIndex(5, entry);
    EXPECT_EQ(entry, -1);
}

TEST(Conversions, ByteToInteger) {
    struct Row {
        int hi, lo;
        float v;
    };
    // The bytes form a signed 16-bit number with the high byte first: FF FB is 65531, and 65531 -
    // 65536 = -5. 00 FD shows that the sign comes from the high byte alone, as its low byte is
    // above 7F and the result is still 253.
    for (const Row r : {Row{0xFF, 0xFB, -5}, Row{0x7F, 0xFF, 32767}, Row{0x80, 0x00, -32768},
                        Row{0x00, 0xFD, 253}, Row{0xF8, 0x00, -2048}}) {
        float v = 0;
        MainForm::byte_to_Integer(v, r.hi, r.lo);
        // An exact comparison is fine here, because a float holds any 16-bit integer without
        // rounding.
        EXPECT_EQ(v, r.v);
    }
}

TEST(Handlers, PerChannelFieldsShowTheLastChannelRead) {
    FormRig rig;
    rig.loadAndOpen();
    rig.view.setText("Slaveaddr", "1");
    // Index 2 is the third channel, so the request asks for register 0028 + 2 = 002A.
    rig.view.setListIndex("CHx", 2);
    rig.form->Command8_Click();
    EXPECT_EQ(rig.lastWritten(), "01 03 00 2A 00 01 A5 C2");
    // The data 00 FD is 253 tenths, shown as 25.3. The default settling time of 1000 ms covers the
    // 300 ms for which a reply is collected.
    rig.reply(Hex("01 03 02 00 FD 79 C5"));
    // The field is shared by the channels and is not tied to the selection, so it now shows a
    // reading of the third channel while the fifth is selected.
    rig.view.setListIndex("CHx", 4);
    EXPECT_EQ(rig.view.texts["CH1"], "25.3") << "changing the channel does not clear the field";
}

}  // namespace
}  // namespace kv52::test
