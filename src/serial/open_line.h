// Opening a port the way the window's link does (the baud code from the link's table and the
// library's line-mode bits, no flow control, DTR and RTS on), and words for the user when it
// fails: busy, missing, no permission (the dialout group). kv52ctl and kv52d open their lines
// with it.
#pragma once

#include <string>

#include "serial/sio.h"
#include "wire/line_settings.h"

namespace kv52 {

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

}  // namespace kv52
