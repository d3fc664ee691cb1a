// Real time for programs that wait on their own (kv52ctl, the transaction engine's blocking
// form): the monotonic clock as a wrapping 32-bit tick counter, and a sleep that tests replace
// by virtual time.
#pragma once

#include <cstdint>

#include "platform/seams.h"

namespace kv52 {

class ISleeper {
  public:
    virtual ~ISleeper() = default;
    virtual void sleepMs(std::uint32_t ms) = 0;
};

// Milliseconds of the monotonic clock, wrapping at 32 bits like the link's tick counter.
class SteadyTickCounter final : public ITickCounter {
  public:
    std::uint32_t GetTickCount() override;
};

class RealSleeper final : public ISleeper {
  public:
    void sleepMs(std::uint32_t ms) override;
};

}  // namespace kv52
