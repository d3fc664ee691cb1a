/*
 * Checks the serial line timing arithmetic: character length, wire time, silent gap between
 * frames, and the text form of the settings. A table of line settings feeds one parameterised test
 * that compares each result with a hand-written figure, then checks the microsecond forms against
 * the millisecond ones. Two separate tests cover rates below one and a zero byte count.
 */
#include "wire/line.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kv52 {
namespace {

struct LineCase {
    const char* name;
    LineSettings line;
    // Counted in half bits so that 1.5 stop bits stays an integer: start, eight data and 1.5 stop
    // bits make 10.5 bits, or 21.
    int halfBits;
    double wire77Ms;  // a request of 8 and a reply of 69 bytes
    std::uint64_t wire77Us;
    double gapMs;
    std::uint64_t gapUs;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LineCase; failures then show the case name instead of raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class LineModel : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineModel, CharacterWireTimeGapAndText) {
    const LineCase& c = GetParam();
    EXPECT_EQ(HalfBitsPerChar(c.line), c.halfBits);
    EXPECT_DOUBLE_EQ(BitsPerChar(c.line), c.halfBits / 2.0);
    EXPECT_NEAR(WireMs(77, c.line), c.wire77Ms, 0.005);
    EXPECT_EQ(WireUs(77, c.line), c.wire77Us);
    EXPECT_NEAR(FrameGapMs(c.line), c.gapMs, 0.0005);
    EXPECT_EQ(FrameGapUs(c.line), c.gapUs);
    EXPECT_EQ(LineText(c.line), c.text);
    // The whole microseconds are the milliseconds rounded up, never down.
    EXPECT_EQ(WireUs(77, c.line),
              static_cast<std::uint64_t>(std::ceil(WireMs(77, c.line) * 1000 - 1e-6)));
    // Subtracting 1e-6 keeps floating-point noise from lifting an exact value to the next
    // microsecond: 4.375 ms must give 4375, not 4376.
    EXPECT_EQ(FrameGapUs(c.line),
              static_cast<std::uint64_t>(std::ceil(FrameGapMs(c.line) * 1000 - 1e-6)));
}

// Entries are positional, so they must follow the field order of LineCase. For 9600 8E1, 77
// characters of 11 bits are 847 bits, or 88229.17 us, expected as 88230.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineModel,
    ::testing::Values(
        LineCase{"9600 8N1", {9600, Parity::None, 1}, 20, 80.208, 80209, 3.646, 3646, "9600 8N1"},
        LineCase{"9600 8E1", {9600, Parity::Even, 1}, 22, 88.229, 88230, 4.010, 4011, "9600 8E1"},
        LineCase{"9600 8O2", {9600, Parity::Odd, 2}, 24, 96.250, 96250, 4.375, 4375, "9600 8O2"},
        LineCase{"9600 1.5 stop bits",
                 {9600, Parity::None, kStopBitsOneAndHalf},
                 21,
                 84.219,
                 84219,
                 3.828,
                 3829,
                 "9600 8N1.5"},
        LineCase{"19200: still 3.5 characters",
                 {19200, Parity::None, 1},
                 20,
                 40.104,
                 40105,
                 1.823,
                 1823,
                 "19200 8N1"},
        LineCase{"38400: a fixed 1.75 ms",
                 {38400, Parity::None, 1},
                 20,
                 20.052,
                 20053,
                 1.75,
                 1750,
                 "38400 8N1"},
        LineCase{"115200", {115200, Parity::None, 1}, 20, 6.684, 6685, 1.75, 1750, "115200 8N1"},
        LineCase{
            "115200 8E2", {115200, Parity::Even, 2}, 24, 8.021, 8021, 1.75, 1750, "115200 8E2"}));

// At one bit per second a 10-bit character takes 10 s and the 3.5-character gap 35 s, so zero
// cannot divide and a negative rate cannot give negative time.
TEST(LineModelRate, ARateBelowOneCountsAsOneBitPerSecond) {
    for (const long baud : {0L, -9600L}) {
        const LineSettings l{baud, Parity::None, 1};
        EXPECT_DOUBLE_EQ(WireMs(1, l), 10000.0) << baud;
        EXPECT_EQ(WireUs(1, l), 10'000'000u) << baud;
        EXPECT_DOUBLE_EQ(FrameGapMs(l), 35000.0) << baud;
        EXPECT_EQ(FrameGapUs(l), 35'000'000u) << baud;
    }
}

// Compared exactly, since rounding up must not turn zero bytes into one microsecond.
TEST(LineModelRate, NothingOnTheWireTakesNoTime) {
    const LineSettings l{};
    EXPECT_EQ(WireMs(0, l), 0.0);
    EXPECT_EQ(WireUs(0, l), 0u);
}

}  // namespace
}  // namespace kv52
