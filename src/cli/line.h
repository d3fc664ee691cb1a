// Opening a port for kv52ctl the way the window's link does: the baud code from the link's
// table and the library's line-mode bits, DTR and RTS on, no flow control.
#pragma once

#include <string>

#include "bus/line.h"
#include "serial/sio.h"

namespace kv52::cli {

// The line's settings and timing are the core's (kv52::); kv52ctl sets 1 or 2 stop bits. The
// serial library's mode for them is the bus library's.
using bus::LineMode;

struct OpenResult {
    bool ok = false;
    int sioResult = SIO_OK;  // what sio_open (or the failing step) answered
    std::string message;     // for the user, naming the port, with what to do about it
};

// Opens and configures `port`; on failure the port is closed again. `name` is how the user
// knows the port ("COM3 (/dev/ttyUSB0)").
OpenResult OpenLine(ISerialLib& lib, int port, const LineSettings& line, const std::string& name);

// Words for a failed sio_open, with the hint for a missing permission.
std::string OpenFailureText(int sioResult, const std::string& name);

}  // namespace kv52::cli
