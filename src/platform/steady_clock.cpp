/*
 * Supplies real time from the monotonic clock, which changes to the system time do not move, and
 * sleeps on the calling thread.
 */
#include "platform/steady_clock.h"

#include <chrono>
#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace kv52 {

std::uint32_t SteadyTickCounter::GetTickCount() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // The cast keeps the low 32 bits, which makes the counter wrap after about 49.7 days.
    return static_cast<std::uint32_t>(ms.count());
}

FineTick SteadyTickCounter::GetFineTick() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    // Both parts come from one reading: 1234567 us gives 1234 ms and 567 us.
    return {static_cast<std::uint32_t>(us / 1000), static_cast<std::uint32_t>(us % 1000)};
}

void RealSleeper::sleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void AskForPreciseWakes() {
#if defined(__linux__)
    // Timer slack belongs to a thread, so each thread asks once for itself.
    thread_local bool asked = false;
    if (asked) return;
    asked = true;
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // 1 ns: as exact as the timers allow
#endif
}

void RealSleeper::sleepUs(std::uint32_t us) {
    AskForPreciseWakes();
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace kv52
