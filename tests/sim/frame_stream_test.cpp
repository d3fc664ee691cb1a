#include "sim/frame_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"

namespace kv52::sim {
namespace {

using test::Dump;
using test::Hex;

// A stream arrives in chunks; the frames it holds come out in order, the rest is garbage.
struct StreamCase {
    const char* name;
    std::vector<const char*> chunks;
    std::vector<const char*> frames;  // found while the bytes arrive
    std::vector<const char*> onIdle;  // found only once the line falls silent
    std::size_t discarded;            // bytes given up in all
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameStreamCases : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FrameStreamCases, FindsEveryFrame) {
    const StreamCase& c = GetParam();
    FrameStream s;
    std::vector<std::string> got;
    for (const char* chunk : c.chunks) {
        s.push(Hex(chunk));
        while (auto f = s.next()) got.push_back(Dump(*f));
    }
    EXPECT_EQ(got, std::vector<std::string>(c.frames.begin(), c.frames.end()));
    std::vector<std::string> idle;
    for (const Bytes& f : s.flushIdle()) idle.push_back(Dump(f));
    EXPECT_EQ(idle, std::vector<std::string>(c.onIdle.begin(), c.onIdle.end()));
    EXPECT_EQ(s.takeDiscarded().size(), c.discarded);
    EXPECT_EQ(s.pending(), 0u);
}

const char* kRead = "01 03 00 28 00 01 04 02";
const char* kWrite = "01 06 01 F4 FF F1 49 B0";
const char* kMulti = "01 10 00 DC 00 02 04 00 1E 00 1F DF 68";

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameStreamCases,
    ::testing::Values(
        StreamCase{"one frame", {kRead}, {kRead}, {}, 0},
        StreamCase{
            "byte by byte", {"01", "03", "00", "28", "00", "01", "04", "02"}, {kRead}, {}, 0},
        StreamCase{"two frames in one chunk",
                   {"01 03 00 28 00 01 04 02 01 06 01 F4 FF F1 49 B0"},
                   {kRead, kWrite},
                   {},
                   0},
        StreamCase{"0x10 split inside the byte count",
                   {"01 10 00 DC 00", "02 04 00 1E 00 1F DF", "68"},
                   {kMulti},
                   {},
                   0},
        // Bytes between two silences are one frame: noise before a request spoils all of it.
        StreamCase{"garbage before", {"FF 00 13 01 03 00 28 00 01 04 02"}, {}, {}, 11},
        StreamCase{"garbage after, then a frame without a silence",
                   {"01 03 00 28 00 01 04 02 AA 55", "01 06 01 F4 FF F1 49 B0"},
                   {kRead},
                   {},
                   10},
        StreamCase{"frame with a bad CRC, then a good one without a silence",
                   {"01 03 00 28 00 01 04 03 01 06 01 F4 FF F1 49 B0"},
                   {},
                   {},
                   16},
        // A 0x10 write whose CRC fails, carrying a whole 0x06 write in its data: nothing.
        StreamCase{"corrupted write hiding a whole request",
                   {"01 10 01 F4 00 04 08 01 06 01 F4 FF F1 49 B0 00 00"},
                   {},
                   {},
                   17},
        StreamCase{"unknown function found by its CRC",
                   {"01 2B 0E 01 00 70 77"},
                   {"01 2B 0E 01 00 70 77"},
                   {},
                   0},
        // A head that claims a long 0x10 frame holds the stream until the line falls silent.
        StreamCase{"false start of a long frame",
                   {"01 10 00 00 00 70 E0 01 03 00 28 00 01 04 02"},
                   {},
                   {},
                   15},
        StreamCase{"head of unknown function spoils the burst",
                   {"FF FF 01 03 00 28 00 01 04 02"},
                   {},
                   {},
                   10},
        StreamCase{"unknown function split across chunks",
                   {"01 2B 0E", "01 00 70", "77"},
                   {"01 2B 0E 01 00 70 77"},
                   {},
                   0},
        StreamCase{"frame cut short by silence", {"01 03 00 28 00"}, {}, {}, 5},
        StreamCase{"byte count beyond the longest frame",
                   {"01 10 00 00 00 7C F8 01 03 00 28 00 01 04 02"},
                   {},
                   {},
                   15}));

TEST(FrameStream, AfterASpoiltBurstTheNextSilenceStartsAfresh) {
    FrameStream s;
    s.push(Hex("01 03 00 28 00 01 04 03"));  // CRC off by one
    EXPECT_FALSE(s.next());
    s.push(Hex(kWrite));  // still the same burst: ignored
    EXPECT_FALSE(s.next());
    EXPECT_TRUE(s.awaitingSilence()) << "the silence that ends the burst must be reported";
    EXPECT_TRUE(s.flushIdle().empty());
    EXPECT_FALSE(s.awaitingSilence());
    EXPECT_EQ(s.takeDiscarded().size(), 16u);
    s.push(Hex(kWrite));
    const auto f = s.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(Dump(*f), kWrite);
}

TEST(FrameStream, DiscardedBytesAreBounded) {
    FrameStream s;
    const Bytes junk(3 * FrameStream::kMaxDiscarded, 0xFF);
    s.push(junk);
    while (s.next()) {
    }
    s.flushIdle();
    EXPECT_EQ(s.takeDiscarded().size(), FrameStream::kMaxDiscarded);
    EXPECT_TRUE(s.takeDiscarded().empty());
}

}  // namespace
}  // namespace kv52::sim
