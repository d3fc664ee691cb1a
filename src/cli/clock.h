// kv52ctl's clock and sleeps are the platform's.
#pragma once

#include "platform/steady_clock.h"

namespace kv52::cli {
using kv52::ISleeper;
using kv52::RealSleeper;
using kv52::SteadyTickCounter;
}  // namespace kv52::cli
