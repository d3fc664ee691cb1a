// The MQTT client's schedule in virtual time: when it tries the broker again and what it tells of
// a failure. The clock starts just before its 32-bit wrap, so the waits cross it.
#include "daemon/mqtt_schedule.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/virtual_time.h"

namespace kv52::daemon::test {
namespace {

constexpr std::uint32_t kNearWrap = 0xFFFFF000u;

TEST(MqttSchedule, BackOffDoublesToAMinuteWithJitterAndStartsAgainOnceConnected) {
    VirtualClock clock(kNearWrap);
    MqttSchedule s(clock, 7);
    EXPECT_EQ(s.msToAttempt(), 0u);  // the first attempt at once
    const auto failAndWait = [&](std::uint32_t backoff) {
        s.failed("Connection refused");
        const std::uint32_t wait = s.msToAttempt();
        EXPECT_GE(wait, backoff / 2) << backoff;
        EXPECT_LE(wait, backoff) << backoff;
        clock.advance(wait - 1);
        EXPECT_EQ(s.msToAttempt(), 1u);
        clock.advance(1);
        EXPECT_EQ(s.msToAttempt(), 0u);
    };
    for (std::uint32_t backoff : {1000u, 2000u, 4000u, 8000u, 16000u, 32000u, 60000u, 60000u})
        failAndWait(backoff);
    s.connected();
    failAndWait(1000);
    failAndWait(2000);
}

// Instances that lose one broker together do not all come back at one moment.
TEST(MqttSchedule, InstancesSpreadTheirAttempts) {
    VirtualClock clock;
    std::set<std::uint32_t> waits;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        MqttSchedule s(clock, seed);
        s.failed("The connection was lost.");
        waits.insert(s.msToAttempt());
    }
    EXPECT_GE(waits.size(), 15u);
}

TEST(MqttSchedule, EachReasonIsToldOnceUntilAnotherComesOrTheClientConnected) {
    VirtualClock clock;
    MqttSchedule s(clock, 1);
    struct Row {
        bool connectedFirst;
        const char* why;
        const char* told;
    };
    const Row rows[] = {
        {false, "Connection refused", "Connection refused; trying again"},
        {false, "Connection refused", ""},
        // A library's sentence: its full stop is not left before the rest of the line.
        {false, "The connection was lost.", "The connection was lost; trying again"},
        {false, "The connection was lost.", ""},
        {true, "The connection was lost.", "The connection was lost; trying again"},
    };
    for (const Row& r : rows) {
        if (r.connectedFirst) s.connected();
        EXPECT_EQ(s.failed(r.why), r.told) << r.why;
    }
}

}  // namespace
}  // namespace kv52::daemon::test
