// The module's line settings (register indexes) as a line of the core's model, which times
// every character, frame and turnaround the simulator puts on the line.
//
// Kept out of module_model.h: code that opens both kv52 and kv52::sim with using-directives
// would see two LineSettings.
#pragma once

#include "wire/line.h"
#include "sim/module_model.h"

namespace kv52::sim {

// Rate, parity and stop bits (1.5 included) of the module's settings. A rate index outside the
// list is timed as 9600 bit/s.
kv52::LineSettings WireLine(const LineSettings& module);

}  // namespace kv52::sim
