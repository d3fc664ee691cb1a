// The latest polls' registers answer a client's read only when one block younger than the age
// allowed holds every register asked; in virtual time.
#include "daemon/poll_cache.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/virtual_time.h"

namespace kv52::daemon {
namespace {

std::vector<std::uint16_t> Words(std::uint16_t first, std::size_t n) {
    std::vector<std::uint16_t> w(n);
    std::iota(w.begin(), w.end(), first);
    return w;
}

struct Case {
    const char* name;
    int station;
    std::uint16_t start;
    std::uint16_t count;
    std::uint64_t ageMs;     // time since the polls were recorded
    std::uint64_t maxAgeMs;  // the age allowed
    bool answered;
};

// Polls of station 1: 32 registers from 0x28 (the temperatures) and 8 from 0x1E.
const Case kCases[] = {
    {"whole_block_fresh", 1, 0x28, 32, 0, 500, true},
    {"inside_block", 1, 0x30, 4, 100, 500, true},
    {"last_register", 1, 0x47, 1, 499, 500, true},
    {"as_old_as_allowed", 1, 0x28, 32, 500, 500, false},
    {"older", 1, 0x28, 32, 900, 500, false},
    {"off", 1, 0x28, 32, 0, 0, false},
    {"past_the_end", 1, 0x40, 9, 0, 500, false},
    {"before_the_start", 1, 0x27, 2, 0, 500, false},
    {"across_two_blocks", 1, 0x24, 6, 0, 500, false},
    {"between_blocks", 1, 0x26, 1, 0, 500, false},
    {"other_station", 2, 0x28, 32, 0, 500, false},
    {"other_block", 1, 0x1E, 8, 0, 500, true},
};

class PollCacheRules : public ::testing::TestWithParam<Case> {};

TEST_P(PollCacheRules, AnswersOnlyFromOneFreshBlock) {
    const Case& c = GetParam();
    VirtualClock clock;
    PollCache cache(clock);
    cache.record(1, 0x28, Words(1000, 32));
    cache.record(1, 0x1E, Words(2000, 8));
    clock.advance(c.ageMs);
    const auto got = cache.lookup(c.station, c.start, c.count, c.maxAgeMs);
    ASSERT_EQ(got.has_value(), c.answered);
    if (!got) return;
    const std::uint16_t base = c.start >= 0x28 ? 1000 + (c.start - 0x28) : 2000 + (c.start - 0x1E);
    EXPECT_EQ(*got, Words(base, c.count));
}

INSTANTIATE_TEST_SUITE_P(Rows, PollCacheRules, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PollCache, ANewPollReplacesTheOldAWriteForgetsTheStationALoanEverything) {
    VirtualClock clock;
    PollCache cache(clock);
    cache.record(1, 0x28, Words(1000, 32));
    cache.record(2, 0x28, Words(3000, 32));
    clock.advance(400);
    cache.record(1, 0x28, Words(5000, 32));
    clock.advance(400);  // the first poll is 800 ms old, the second 400
    EXPECT_EQ(cache.lookup(1, 0x28, 1, 500), Words(5000, 1));
    EXPECT_FALSE(cache.lookup(2, 0x28, 1, 500));
    cache.record(2, 0x28, Words(3000, 32));
    cache.forget(1);
    EXPECT_FALSE(cache.lookup(1, 0x28, 1, 500));
    EXPECT_EQ(cache.lookup(2, 0x28, 1, 500), Words(3000, 1));
    cache.clear();  // the line was lent
    EXPECT_FALSE(cache.lookup(2, 0x28, 1, 500));
}

}  // namespace
}  // namespace kv52::daemon
