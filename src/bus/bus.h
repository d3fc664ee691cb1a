// Many modules on one line: the bus scan and the commissioning of one module, as step machines
// (steps.h) over the serial library with injected time. Progress and results are values; what
// a user reads is the front end's wording. One file a concern: the waits that decide a scan's
// speed (auto_timeout.h), the line they time (bus_line.h), the scan (scan.h), commissioning
// (commission.h).
#pragma once

#include "bus/auto_timeout.h"
#include "bus/bus_line.h"
#include "bus/commission.h"
#include "bus/scan.h"
