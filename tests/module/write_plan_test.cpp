// The write planner as a pure function, and the read-back verdicts.
#include "module/write_plan.h"

#include <gtest/gtest.h>

namespace kv52 {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PlannedWrite, outside the unnamed one. A failed comparison then prints the start and the count,
// such as {0x604 x3}.
void PrintTo(const PlannedWrite& w, std::ostream* os) {
    *os << "{0x" << std::hex << w.start << std::dec << " x" << w.values.size() << "}";
}

namespace {

struct PlanCase {
    const char* name;
    // What was last read from the module; a register absent here is unknown and has to be written.
    RegisterValues held;
    RegisterValues wanted;
    std::vector<PlannedWrite> frames;
};

class PlanWritesTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanWritesTest, FewestFramesOverTheChangedRegistersOnly) {
    // The order of the frames counts as well as their starts and values.
    EXPECT_EQ(PlanWrites(GetParam().held, GetParam().wanted), GetParam().frames);
}

RegisterValues Run(std::uint16_t start, int n, std::uint16_t value) {
    RegisterValues r;
    for (int i = 0; i < n; ++i) r[static_cast<std::uint16_t>(start + i)] = value;
    return r;
}

// A frame cannot skip a register, so an unchanged one or a gap in the addresses starts a new
// frame. Modbus allows 123 registers in one write: 130 from 0x100 become 123 and then 7 from 0x100
// + 123 = 0x17B.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlanWritesTest,
    ::testing::Values(
        PlanCase{"nothingChanged", {{0x604, 1}}, {{0x604, 1}}, {}},
        PlanCase{"oneRegister", {{0x604, 1}}, {{0x604, 2}}, {{0x604, {2}}}},
        PlanCase{"neverReadCountsAsChanged", {}, {{0x1F4, 5}}, {{0x1F4, {5}}}},
        PlanCase{"threeNeighbours", {}, {{0x604, 1}, {0x605, 2}, {0x606, 3}}, {{0x604, {1, 2, 3}}}},
        PlanCase{"anUnchangedRegisterSplitsTheRun",
                 {{0x605, 2}},
                 {{0x604, 1}, {0x605, 2}, {0x606, 3}},
                 {{0x604, {1}}, {0x606, {3}}}},
        PlanCase{"bOfCh16AndCh17AreNotNeighbours",
                 {},
                 {{0x5FF, 7}, {0x62C, 8}},
                 {{0x5FF, {7}}, {0x62C, {8}}}},
        PlanCase{"stationAndBaudShareAFrame",
                 {{0x1E, 1}, {0x1F, 5}},
                 {{0x1E, 2}, {0x1F, 11}, {0x23, 1}},
                 {{0x1E, {2, 11}}, {0x23, {1}}}},
        PlanCase{"aLongRunIsCutAt123",
                 {},
                 Run(0x100, 130, 9),
                 {{0x100, std::vector<std::uint16_t>(123, 9)},
                  {0x17B, std::vector<std::uint16_t>(7, 9)}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlannedWrite, PayloadsAreModbusWrites) {
    // A single register goes out as function 0x06, without a count. Two or more take 0x10, with
    // the register count and the byte count before the values. Neither payload includes a CRC.
    EXPECT_EQ((PlannedWrite{0x0604, {0x0F6E}}.payload(1)),
              (Bytes{0x01, 0x06, 0x06, 0x04, 0x0F, 0x6E}));
    EXPECT_EQ((PlannedWrite{0x01F4, {0xFFF1, 0x0002}}.payload(9)),
              (Bytes{0x09, 0x10, 0x01, 0xF4, 0x00, 0x02, 0x04, 0xFF, 0xF1, 0x00, 0x02}));
}

TEST(CheckReadBackTest, ConfirmedDiffersOrMissingPerRegister) {
    // Register 2 was read as 21 instead of 20 and register 3 was not read at all, which must not
    // pass for a wrong value.
    const auto v = CheckReadBack({{1, 10}, {2, 20}, {3, 30}}, {{1, 10}, {2, 21}});
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v.at(1).verdict, ReadBack::Confirmed);
    EXPECT_EQ(v.at(2).verdict, ReadBack::Differs);
    EXPECT_EQ(v.at(2).read, 21);
    EXPECT_EQ(v.at(3).verdict, ReadBack::Missing);
}

}  // namespace
}  // namespace kv52
