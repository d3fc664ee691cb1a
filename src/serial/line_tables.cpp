/*
 * Translates between the line settings the tool works with and the codes the serial library takes,
 * in both directions, and applies a set of codes to a port. Rates are looked up row by row in the
 * header's table, while parity, data bits and stop bits are packed into one mode value. A caller
 * turns a rate and a line into codes first and then hands them to the configuring call.
 */
#include "serial/line_tables.h"

#include <atomic>

#include "serial/sio.h"

namespace kv52 {

namespace {
std::atomic<bool> g_tablesBuilt{false};
}

void BuildLineTables() {
    // The table is a constant; the flag keeps the call idempotent as the link expects.
    g_tablesBuilt.store(true);
}

// A miss is -1 and not 0, because 0 is a real code, that of 50 bit/s; 9600 gives 12.
int BaudToCode(std::int32_t rate) {
    for (const auto& row : kBaudTable) {
        if (row.rate == rate) return row.code;
    }
    return -1;
}

// An unknown code gives 0, which is no rate in the table, so the -1 of a failed BaudToCode also
// comes back as 0.
long BaudCodeToRate(int code) {
    for (const auto& row : kBaudTable) {
        if (row.code == code) return row.rate;
    }
    return 0;
}

int ParityMode(Parity parity) {
    return parity == Parity::Odd ? P_ODD : parity == Parity::Even ? P_EVEN : P_NONE;
}

int StopMode(int stopBits) {
    return stopBits == 2 ? STOP_2 : STOP_1;
}

int LineMode(const LineSettings& line) {
    return ParityMode(line.parity) | BIT_8 | StopMode(line.stopBits);
}

LineSettings LineOfCodes(int baudCode, int mode) {
    LineSettings l;
    l.baud = BaudCodeToRate(baudCode);
    // The mode holds several settings at once, so each is masked out before it is compared; the
    // data bits are not carried into the result.
    const int parity = mode & MODE_PARITY;
    l.parity = parity == P_ODD ? Parity::Odd : parity == P_EVEN ? Parity::Even : Parity::None;
    l.stopBits = (mode & MODE_STOP_BITS) == STOP_2 ? 2 : 1;
    return l;
}

const char* SioErrorText(int result) {
    switch (result) {
        case SIO_OK: return "ok";
        case SIO_BADPORT: return "no such port";
        case SIO_OPENFAIL: return "cannot open the port";
        case SIO_BADPARM: return "bad parameter";
        case SIO_FAIL: return "the device refused the setting";
        case SIO_WRITETIMEOUT: return "write time-out";
        case SIO_NODEVICE: return "the device does not exist";
        case SIO_BUSY: return "the port is in use by another program";
        case SIO_NOPERM: return "permission denied (is the user in the dialout group?)";
        case SIO_IOERROR: return "input/output error (device removed?)";
        default: return "serial library error";
    }
}

int ConfigureLine(ISerialLib& lib, int port, int baudCode, int mode, int flow, int dtr, int rts,
                  bool setRts) {
    int step = lib.sio_ioctl(port, baudCode, mode);
    if (step == SIO_OK) step = lib.sio_flowctrl(port, flow);
    if (step == SIO_OK) step = lib.sio_DTR(port, dtr);
    if (step == SIO_OK && setRts) step = lib.sio_RTS(port, rts);
    return step;
}

}  // namespace kv52
