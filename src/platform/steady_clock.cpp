#include "platform/steady_clock.h"

#include <chrono>
#include <thread>

namespace kv52 {

std::uint32_t SteadyTickCounter::GetTickCount() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
}

FineTick SteadyTickCounter::GetFineTick() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return {static_cast<std::uint32_t>(us / 1000), static_cast<std::uint32_t>(us % 1000)};
}

void RealSleeper::sleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void RealSleeper::sleepUs(std::uint32_t us) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace kv52
