// The overview's values over the register map: the read plan, the texts and the ranges.
#include "overview/module_table.h"

#include <gtest/gtest.h>

#include <set>

namespace kv52::overview {
namespace {

// Builds the items from the channel, column and module value counts, so the plan test also covers
// a column or value added later. The casts rely on the enumerators running from 0 without gaps.
std::vector<Item> AllItems() {
    std::vector<Item> items;
    for (int ch = 0; ch < kChannels; ++ch)
        for (int c = 0; c < kColumns; ++c) items.push_back(ChannelItem(ch, static_cast<Column>(c)));
    for (int m = 0; m < kModuleValues; ++m)
        items.push_back(ModuleItem(static_cast<ModuleValue>(m)));
    return items;
}

TEST(ReadAllPlan, EveryShownRegisterIsReadExactlyOnceInNineBlocks) {
    const auto plan = ReadAllPlan();
    EXPECT_EQ(plan.size(), 9u) << "station..parity, then one block per value (B in two halves)";
    // A multiset keeps repeats, so a register covered by two overlapping blocks counts 2 and fails
    // the check below; a plain set would hide it.
    std::multiset<int> read;
    for (const auto& b : plan) {
        // A 0x03 reply gives its length in a single byte, and Modbus allows at most 125 registers,
        // which is 250 data bytes.
        EXPECT_LE(b.count, 125) << "one 0x03 request";
        for (int r = b.start; r < b.start + b.count; ++r) read.insert(r);
    }
    std::set<int> shown;
    for (const Item& i : AllItems()) {
        // insert reports false for a register that is already present, which means two items claim
        // the same address.
        EXPECT_TRUE(shown.insert(i.reg).second) << i.caption << " shares a register";
        EXPECT_EQ(read.count(i.reg), 1u) << i.caption;
    }
    // And nothing else: the gaps of the map are never read.
    for (const int r : read) EXPECT_TRUE(shown.count(r)) << "register 0x" << std::hex << r;
}

TEST(Items, BSplitsBetweenCh16AndCh17AndMeasuredValuesAreReadOnly) {
    EXPECT_EQ(ChannelItem(15, Column::B).reg, 0x05FF);
    // Channels count from 0, so 15 is CH16 and 16 is CH17. A continuous column would put CH17 at
    // 0x0600; the jump to 0x062C means that adding the channel to one base address is wrong for B.
    EXPECT_EQ(ChannelItem(16, Column::B).reg, 0x062C);
    EXPECT_EQ(ChannelItem(4, Column::Offset).caption, "CH5 偏移值");
    EXPECT_FALSE(ChannelItem(0, Column::Temp).writable);
    EXPECT_FALSE(ChannelItem(0, Column::Resistance).writable);
    EXPECT_FALSE(ModuleItem(ModuleValue::Id).writable);
    EXPECT_TRUE(ModuleItem(ModuleValue::Baud).onRestart);
    EXPECT_FALSE(ChannelItem(0, Column::K).onRestart);
}

struct ShowCase {
    Kind kind;
    // The raw register content; negative values are given in two's complement, such as 0xFFFB for
    // -5.
    std::uint16_t word;
    const char* text;
};

class ShowWordTest : public ::testing::TestWithParam<ShowCase> {};

// Tenths with one decimal, lined up in the table's columns.
TEST_P(ShowWordTest, AsTheMainWindowShowsIt) {
    EXPECT_EQ(ShowWord(GetParam().kind, GetParam().word), GetParam().text);
}

// For Temp, 0xFFFB is -5 tenths and shows as -0.5. The word for -2048 is the error mark, and its
// neighbour -2047 is still an ordinary -204.7. Temp keeps the zero in 25.0, while Tenths drops it:
// 0xFFF6 is -10 tenths and shows as -1. An unknown type code shows its number in brackets.
INSTANTIATE_TEST_SUITE_P(
    Rows, ShowWordTest,
    ::testing::Values(ShowCase{Kind::Temp, 253, "25.3"}, ShowCase{Kind::Temp, 250, "25.0"},
                      ShowCase{Kind::Temp, 0xFFFB, "-0.5"},
                      ShowCase{Kind::Temp, static_cast<std::uint16_t>(-2048), "错误"},
                      ShowCase{Kind::Temp, static_cast<std::uint16_t>(-2047), "-204.7"},
                      ShowCase{Kind::Tenths, 0xFFF6, "-1"},
                      ShowCase{Kind::Unsigned, 65535, "65535"}, ShowCase{Kind::Type, 30, "RES"},
                      ShowCase{Kind::Type, 2, "? (2)"}, ShowCase{Kind::Enable, 1, "开启"},
                      ShowCase{Kind::Baud, 5, "9600"}, ShowCase{Kind::Parity, 2, "EVEN"},
                      ShowCase{Kind::Stop, 2, "2.0"}));

struct ParseCase {
    // Becomes the suffix of the test's name, so it must be unique in this list and hold only
    // letters and digits.
    const char* name;
    Item item;
    const char* text;
    // Empty means that the text must be refused.
    std::optional<std::uint16_t> word;
    const char* messagePart;  // with a refusal: the field and its range
};

class ParseTextTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTextTest, TakesTheMainWindowsRangesAndNamesFieldAndRange) {
    const ParseCase& c = GetParam();
    const Parsed p = ParseText(c.item, c.text);
    EXPECT_EQ(p.word, c.word);
    // This asks whether a word is expected, not whether it is nonzero: the row "enable" expects 0
    // and still counts as accepted.
    if (c.word) {
        EXPECT_TRUE(p.message.empty());
    } else {
        EXPECT_NE(p.message.find(c.item.caption), std::string::npos) << p.message;
        EXPECT_NE(p.message.find(c.messagePart), std::string::npos) << p.message;
    }
}

// Offsets are stored in tenths as signed 16-bit words: -1.5 becomes -15, which is 0xFFF1, and
// 3276.7 becomes 32767, the last that fits. K and B take the signed and the unsigned range
// together, so -1 and 65535 both mean the word 65535. Baud 43000 gives code 5, the one ShowWord
// shows as 9600. The last row refuses a plain number because the item is read-only.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseTextTest,
    ::testing::Values(
        ParseCase{"offset", ChannelItem(4, Column::Offset), "-1.5", 0xFFF1, ""},
        ParseCase{"offsetEdge", ChannelItem(4, Column::Offset), "3276.7", 32767, ""},
        ParseCase{"offsetAbove", ChannelItem(4, Column::Offset), "3276.8", {}, "-3276.8 ~ 3276.7"},
        ParseCase{"offsetText", ChannelItem(4, Column::Offset), "abc", {}, "-3276.8 ~ 3276.7"},
        ParseCase{"kNegative", ChannelItem(0, Column::K), "-1", 65535, ""},
        ParseCase{"kAbove", ChannelItem(0, Column::K), "65536", {}, "-32768 ~ 65535"},
        ParseCase{"bBelow", ChannelItem(20, Column::B), "-32769", {}, "-32768 ~ 65535"},
        ParseCase{"stationRegister", ModuleItem(ModuleValue::Station), "300", 300, ""},
        ParseCase{"stationAbove", ModuleItem(ModuleValue::Station), "65536", {}, "0 ~ 65535"},
        ParseCase{"type", ChannelItem(0, Column::Type), "NTC", 31, ""},
        ParseCase{"typeUnknown", ChannelItem(0, Column::Type), "PT500", {}, "PT100"},
        ParseCase{"enable", ChannelItem(0, Column::Enable), "关闭", 0, ""},
        ParseCase{"baud", ModuleItem(ModuleValue::Baud), "115200", 11, ""},
        ParseCase{"baud43000BecomesTheGuardsEntry", ModuleItem(ModuleValue::Baud), "43000", 5, ""},
        ParseCase{"baudUnsupported", ModuleItem(ModuleValue::Baud), "不支持", {}, "9600"},
        ParseCase{"stop", ModuleItem(ModuleValue::Stop), "1.5", 1, ""},
        ParseCase{"parity", ModuleItem(ModuleValue::Parity), "ODD", 1, ""},
        ParseCase{"temperatureIsReadOnly", ChannelItem(0, Column::Temp), "20", {}, "只能读取"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv52::overview
