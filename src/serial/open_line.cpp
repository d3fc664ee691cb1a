/*
 * Brings a port from closed to ready to use, giving back either ok or a result code with words for
 * the user. The rate is checked first, then the port is opened, configured and given a write
 * time-out. A failure at any step ends the sequence, and one after the open call closes the port
 * before returning.
 */
#include "serial/open_line.h"

#include <cmath>

#include "serial/line_tables.h"
#include "wire/line.h"

namespace kv52 {

std::string OpenFailureText(int sioResult, const std::string& name) {
    switch (sioResult) {
        case SIO_NODEVICE:
        case SIO_BADPORT:
            return name + " does not exist (is the adapter plugged in? see `kv52ctl ports`)";
        case SIO_BUSY:
            return name + " is busy: another program holds it";
        case SIO_NOPERM:
            return name +
                   ": permission denied; add your user to the dialout group "
                   "(sudo usermod -aG dialout $USER) and log in again";
        default:
            return name + " cannot be opened: " + SioErrorText(sioResult);
    }
}

OpenResult OpenLine(ISerialLib& lib, int port, const LineSettings& line, const std::string& name) {
    OpenResult r;
    BuildLineTables();
    // Looked up before sio_open, so a rate without a code is refused without touching the device.
    const int code = BaudToCode(static_cast<std::int32_t>(line.baud));
    if (code < 0) {
        r.sioResult = SIO_BADPARM;
        r.message = "the serial line cannot run at " + std::to_string(line.baud) + " bit/s";
        return r;
    }
    r.sioResult = lib.sio_open(port);
    if (r.sioResult != SIO_OK) {
        lib.sio_close(port);
        r.message = OpenFailureText(r.sioResult, name);
        return r;
    }
    const int step = ConfigureLine(lib, port, code, LineMode(line), 0, 1, 1);
    if (step != SIO_OK) {
        lib.sio_close(port);
        r.sioResult = step;
        r.message = name + " refused the line settings: " + SioErrorText(step);
        return r;
    }
    // Room for the longest frame at this rate, with margin for a busy machine.
    const double frameMs = std::ceil(WireMs(kMaxFrameBytes, line));
    // Twice the rounded-up frame time plus half a second: a frame of 100 ms gets 700 ms.
    lib.sio_SetWriteTimeouts(port, static_cast<std::int32_t>(frameMs * 2 + 500));
    r.ok = true;
    return r;
}

}  // namespace kv52
