// Time for the command-line tool: the engine waits through ISleeper so tests can run it in
// virtual time; the program uses the monotonic clock and real sleeps.
#pragma once

#include <cstdint>

#include "platform/seams.h"

namespace kv52::cli {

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

}  // namespace kv52::cli
