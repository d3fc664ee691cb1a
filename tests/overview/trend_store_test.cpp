// The trend's samples: what a chart gets to draw of a channel.
#include "overview/trend_store.h"

#include <gtest/gtest.h>

#include "module/register_map.h"

namespace kv52::overview {
namespace {

// Gives every channel the same value; a test that must tell channels apart overwrites one of them.
std::array<std::int16_t, TrendStore::kChannels> Row(std::int16_t v) {
    std::array<std::int16_t, TrendStore::kChannels> r{};
    r.fill(v);
    return r;
}

// Two full chunks and ten more readings, so that indexes cross a chunk border twice and end in a
// partly filled chunk. Channel 31 carries the negated value, which exposes a mix-up of channels.
// lowerBound gives the first reading not earlier than the time asked: 2500 lies between 2000 and
// 3000, hence index 3. Past the last reading it gives the size.
TEST(TrendStoreTest, ReadingsAcrossChunksKeepTheirOrderAndValues) {
    TrendStore s;
    const std::size_t n = TrendStore::kChunk * 2 + 10;
    for (std::size_t i = 0; i < n; ++i) {
        auto r = Row(static_cast<std::int16_t>(i % 1000));
        r[31] = static_cast<std::int16_t>(-static_cast<int>(i % 1000));
        s.append(static_cast<std::int64_t>(i) * 1000, r);
    }
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.timeAt(TrendStore::kChunk + 3),
              static_cast<std::int64_t>(TrendStore::kChunk + 3) * 1000);
    EXPECT_EQ(s.tenthsAt(n - 1, 31), -static_cast<int>((n - 1) % 1000));
    EXPECT_EQ(s.lowerBound(2500), 3u);
    EXPECT_EQ(s.lowerBound(-1), 0u);
    EXPECT_EQ(s.lowerBound(1'000'000'000), n);
}

TEST(TrendStoreTest, ASensorErrorIsAGapNotADive) {
    TrendStore s;
    const std::int16_t values[] = {200, 201, regs::kSensorError, regs::kSensorError, 205, 206};
    for (int i = 0; i < 6; ++i) s.append(i * 1000, Row(values[i]));
    const auto seg = s.segments(0, 0, 5000, 1000);
    ASSERT_EQ(seg.size(), 2u);
    ASSERT_EQ(seg[0].size(), 2u);
    EXPECT_DOUBLE_EQ(seg[0][1].celsius, 20.1);
    EXPECT_EQ(seg[1].front().timeMs, 4000);
    for (const auto& run : seg)
        for (const auto& p : run) EXPECT_GT(p.celsius, 0.0);
}

// 100 buckets with two points each allow at most 200 points out of 10000 readings. Neighbours
// alternate between 30.0 and -30.0, so taking every hundredth reading would show one side only.
TEST(TrendStoreTest, ManyReadingsAreDrawnAsTheLowAndHighOfEachBucket) {
    TrendStore s;
    for (int i = 0; i < 10000; ++i) s.append(i, Row(static_cast<std::int16_t>(i % 2 ? 300 : -300)));
    const auto seg = s.segments(7, 0, 9999, 100);
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_LE(seg[0].size(), 200u);
    EXPECT_GE(seg[0].size(), 190u);
    double lo = 1e9, hi = -1e9;
    for (const auto& p : seg[0]) {
        lo = std::min(lo, p.celsius);
        hi = std::max(hi, p.celsius);
    }
    EXPECT_EQ(lo, -30.0) << "no extreme is lost to the reduction";
    EXPECT_EQ(hi, 30.0);
    // The low of a bucket may come after its high, so the pair has to be put in time order or the
    // line would run backwards.
    for (std::size_t i = 1; i < seg[0].size(); ++i)
        EXPECT_LE(seg[0][i - 1].timeMs, seg[0][i].timeMs);
}

TEST(TrendStoreTest, OnlyTheAskedTimeSpanIsDrawn) {
    TrendStore s;
    for (int i = 0; i < 100; ++i) s.append(i * 10, Row(static_cast<std::int16_t>(i)));
    const auto seg = s.segments(0, 200, 299, 1000);
    ASSERT_EQ(seg.size(), 1u);
    EXPECT_EQ(seg[0].front().timeMs, 200);
    EXPECT_EQ(seg[0].back().timeMs, 290);
    // A span without readings gives no segment at all, rather than one that is empty.
    EXPECT_TRUE(s.segments(0, 5000, 6000, 10).empty());
}

}  // namespace
}  // namespace kv52::overview
