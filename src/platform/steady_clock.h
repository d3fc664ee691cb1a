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
    // A sleep finer than a millisecond where the sleeper has one; else whole milliseconds,
    // rounded up (never 0 for a wait that is not 0).
    virtual void sleepUs(std::uint32_t us) { sleepMs((us + 999) / 1000); }
};

// Milliseconds of the monotonic clock, wrapping at 32 bits like the link's tick counter.
class SteadyTickCounter final : public ITickCounter {
  public:
    std::uint32_t GetTickCount() override;
    FineTick GetFineTick() override;
};

// Asks the system to end the calling thread's waits on time: Linux lets them run up to 50 us
// late by default, to save wake-ups. A thread that times a line (a module's answer, a reply
// due) asks once; elsewhere nothing happens.
void AskForPreciseWakes();

// Sleeps of the calling thread; a sleep finer than a millisecond asks for precise wakes first.
class RealSleeper final : public ISleeper {
  public:
    void sleepMs(std::uint32_t ms) override;
    void sleepUs(std::uint32_t us) override;
};

}  // namespace kv52
