// The serial line as the bus switches it: the core's settings and timing (wire/line.h), and the
// serial library's mode for them (serial/line_tables.h).
#pragma once

#include "serial/line_tables.h"
#include "wire/line.h"

namespace kv52::bus {

using kv52::BitsPerChar;
using kv52::FrameGapMs;
using kv52::LineMode;
using kv52::LineSettings;
using kv52::LineText;
using kv52::Parity;
using kv52::WireMs;

}  // namespace kv52::bus
