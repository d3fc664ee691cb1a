/*
 * Checks the timing arithmetic of a serial line and the bursts a ReplyShaper makes of a reply. A
 * shaper is built from fault options and a seed; shape() then takes the request, an optional
 * reply, the line and a turnaround, and returns bursts with their bytes, start time and pacing
 * flag. It counts replies from call to call, so the order of calls decides which replies a
 * periodic fault hits.
 */
#include <gtest/gtest.h>

#include "hex.h"
#include "sim/reply_shaper.h"

namespace kv52::sim {
namespace {

using test::Dump;
using test::Hex;

const LineSettings k9600{};
const Bytes kRequest = Hex("01 03 00 1E 00 01 E4 0C");
const Bytes kReply = Hex("01 03 02 00 01 79 84");

struct Timing {
    const char* name;
    LineSettings line;
    std::uint64_t charUs;
    std::uint64_t turnaroundUs;
};

void PrintTo(const Timing& t, std::ostream* os) { *os << t.name; }

class LineTiming : public ::testing::TestWithParam<Timing> {};

TEST_P(LineTiming, CharacterTimeAndTurnaround) {
    EXPECT_EQ(CharTimeUs(GetParam().line), GetParam().charUs);
    EXPECT_EQ(DefaultTurnaroundUs(GetParam().line), GetParam().turnaroundUs);
}

// Above 19200 the turnaround stays at 1750 us; at 38400, 3.5 characters would last only 912.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineTiming,
    ::testing::Values(Timing{"9600 8N1, 10 bits", {1, 5, 0, 0}, 1042, 3646},
                      Timing{"9600 8N2, 11 bits", {1, 5, 0, 2}, 1146, 4011},
                      Timing{"9600 8E2, 12 bits", {1, 5, 2, 2}, 1250, 4375},
                      Timing{"9600 1.5 stop bits", {1, 5, 0, 1}, 1094, 3829},
                      Timing{"1200 8N1", {1, 2, 0, 0}, 8334, 29167},
                      Timing{"19200 8N1", {1, 6, 0, 0}, 521, 1823},
                      Timing{"38400 8N1, fixed gap above 19200", {1, 7, 0, 0}, 261, 1750},
                      Timing{"115200 8N1", {1, 11, 0, 0}, 87, 1750}));

TEST(LineTiming, WireTimeCountsEveryCharacter) {
    EXPECT_EQ(WireTimeUs(k9600, 16), 16667u);  // 160 bits at 9600, rounded up
    EXPECT_EQ(WireTimeUs(k9600, 0), 0u);
}

TEST(ReplyShaper, WithoutFaultsOneBurstAfterTheTurnaround) {
    ReplyShaper s({}, 1);
    const auto bursts = s.shape(kRequest, kReply, k9600, 3646);
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_EQ(bursts[0].bytes, kReply);
    EXPECT_EQ(bursts[0].startUs, 3646u);
    EXPECT_TRUE(bursts[0].paced);
    EXPECT_TRUE(s.shape(kRequest, std::nullopt, k9600, 3646).empty());
}

TEST(ReplyShaper, EchoComesFirstAndAlsoForSilence) {
    FaultOptions f;
    f.echo = true;
    ReplyShaper s(f, 1);
    auto bursts = s.shape(kRequest, kReply, k9600, 100);
    ASSERT_EQ(bursts.size(), 2u);
    EXPECT_EQ(bursts[0].bytes, kRequest);
    EXPECT_FALSE(bursts[0].paced);
    EXPECT_EQ(bursts[1].bytes, kReply);
    bursts = s.shape(kRequest, std::nullopt, k9600, 100);
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_EQ(bursts[0].bytes, kRequest);
}

TEST(ReplyShaper, DelayAndNoise) {
    FaultOptions f;
    f.replyDelayMs = 250;
    f.noiseBytes = 3;
    ReplyShaper s(f, 1);
    const auto bursts = s.shape(kRequest, kReply, k9600, 100);
    ASSERT_EQ(bursts.size(), 1u);
    // The delay adds to the turnaround: 250 ms is 250,000 us, plus 100.
    EXPECT_EQ(bursts[0].startUs, 250'100u);
    ASSERT_EQ(bursts[0].bytes.size(), 3 + kReply.size());
    EXPECT_EQ(Bytes(bursts[0].bytes.begin() + 3, bursts[0].bytes.end()), kReply);
}

TEST(ReplyShaper, SplitBurstsJoinToTheReply) {
    FaultOptions f;
    f.splitGapMs = 40;
    f.noiseBytes = 2;
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        ReplyShaper s(f, seed);
        const auto bursts = s.shape(kRequest, kReply, k9600, 1000);
        ASSERT_EQ(bursts.size(), 2u);
        Bytes joined = bursts[0].bytes;
        joined.insert(joined.end(), bursts[1].bytes.begin(), bursts[1].bytes.end());
        EXPECT_EQ(Bytes(joined.begin() + 2, joined.end()), kReply);
        EXPECT_GT(bursts[0].bytes.size(), 2u);  // the cut lies inside the frame
        EXPECT_FALSE(bursts[1].bytes.empty());
        // The gap runs from the end of the first burst, noise included. With 5 bytes in it, 50
        // bits take 5209 us, so the second starts at 1000 + 5209 + 40,000 = 46,209.
        EXPECT_EQ(bursts[1].startUs, 1000 + WireTimeUs(k9600, bursts[0].bytes.size()) + 40'000);
    }
}

TEST(ReplyShaper, CorruptAndDropCountReplies) {
    FaultOptions f;
    f.corruptEvery = 2;
    f.dropEvery = 3;
    ReplyShaper s(f, 1);
    std::string pattern;
    for (int i = 1; i <= 6; ++i) {
        const auto bursts = s.shape(kRequest, kReply, k9600, 0);
        if (bursts.empty()) {
            pattern += 'D';
        } else {
            const Bytes& b = bursts[0].bytes;
            pattern += codec::CheckCRC(b, static_cast<std::int16_t>(b.size())) ? 'G' : 'C';
        }
        s.shape(kRequest, std::nullopt, k9600, 0);  // silence counts for nothing
    }
    // Replies 2 and 4 are corrupted, 3 and 6 dropped. Reply 6 is due for both faults and the drop
    // wins; dropped replies still count towards replies().
    EXPECT_EQ(pattern, "GCDCGD");
    EXPECT_EQ(s.replies(), 6u);
    EXPECT_EQ(s.dropped(), 2u);
}

TEST(ReplyShaper, SameSeedSameFaults) {
    FaultOptions f;
    f.noiseBytes = 5;
    f.splitGapMs = 1;
    ReplyShaper a(f, 77), b(f, 77), c(f, 78);
    const auto x = a.shape(kRequest, kReply, k9600, 0);
    EXPECT_EQ(Dump(x[0].bytes), Dump(b.shape(kRequest, kReply, k9600, 0)[0].bytes));
    EXPECT_NE(Dump(x[0].bytes), Dump(c.shape(kRequest, kReply, k9600, 0)[0].bytes));
}

}  // namespace
}  // namespace kv52::sim
