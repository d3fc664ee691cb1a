#include "platform/steady_clock.h"

#include <chrono>
#include <thread>

namespace kv52 {

std::uint32_t SteadyTickCounter::GetTickCount() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
}

void RealSleeper::sleepMs(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace kv52
