// The serial line as the bus switches it: the core's settings and timing (rtu/line.h), and the
// serial library's mode for them.
#pragma once

#include "rtu/line.h"

namespace kv52::bus {

using kv52::BitsPerChar;
using kv52::FrameGapMs;
using kv52::LineSettings;
using kv52::LineText;
using kv52::Parity;
using kv52::WireMs;

// The serial library's mode: parity | 8 data bits | stop bits.
int LineMode(const LineSettings& line);

}  // namespace kv52::bus
