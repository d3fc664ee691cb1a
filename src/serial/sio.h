// The serial library layer: exactly the calls the link needs, with the library's codes.
#pragma once

#include <cstdint>

namespace kv52 {

// Baud codes: the row number of the link's baud table (50 bit/s is 0 ... 921600 bit/s is 19).
// Named BAUD_ so they cannot collide with the B50 ... macros of <termios.h>.
enum SioBaudCode : int {
    BAUD_50 = 0,
    BAUD_75 = 1,
    BAUD_110 = 2,
    BAUD_134 = 3,
    BAUD_150 = 4,
    BAUD_300 = 5,
    BAUD_600 = 6,
    BAUD_1200 = 7,
    BAUD_1800 = 8,
    BAUD_2400 = 9,
    BAUD_4800 = 10,
    BAUD_7200 = 11,
    BAUD_9600 = 12,
    BAUD_19200 = 13,
    BAUD_38400 = 14,
    BAUD_57600 = 15,
    BAUD_115200 = 16,
    BAUD_230400 = 17,
    BAUD_460800 = 18,
    BAUD_921600 = 19,
};

// Line-mode bits: the mode is parity | data bits | stop bits.
inline constexpr int P_NONE = 0;
inline constexpr int P_ODD = 8;
inline constexpr int P_EVEN = 24;
inline constexpr int BIT_8 = 3;
inline constexpr int STOP_1 = 0;
inline constexpr int STOP_2 = 4;
// The fields of a mode, and mark and space parity, which the mode bits also know.
inline constexpr int MODE_DATA_BITS = 0x03;
inline constexpr int MODE_STOP_BITS = 0x04;
inline constexpr int MODE_PARITY = 0x38;
inline constexpr int P_MARK = 40;
inline constexpr int P_SPACE = 56;
// A mode every backend can set: known parity, no bits outside the fields.
inline constexpr bool ModeKnown(int mode) {
    const int parity = mode & MODE_PARITY;
    return (mode & ~0x3F) == 0 && (parity == P_NONE || parity == P_ODD || parity == P_EVEN ||
                                   parity == P_MARK || parity == P_SPACE);
}
// Flow-control mode bits.
inline constexpr int F_HW = 3;   // RTS/CTS
inline constexpr int F_SW = 12;  // XON/XOFF both ways

// Results: 0 is success, negative values say what went wrong.
inline constexpr int SIO_OK = 0;
inline constexpr int SIO_BADPORT = -1;   // no device for this number, or not opened
inline constexpr int SIO_OPENFAIL = -5;  // could not open, for another reason
inline constexpr int SIO_BADPARM = -7;   // a code or argument the library does not know
inline constexpr int SIO_FAIL = -10;     // the device refused a setting
inline constexpr int SIO_WRITETIMEOUT = -12;
inline constexpr int SIO_NODEVICE = -20;  // the device path does not exist
inline constexpr int SIO_BUSY = -21;      // another program holds the port
inline constexpr int SIO_NOPERM = -22;    // no permission (the dialout group)
inline constexpr int SIO_IOERROR = -23;   // the device went away while open

class ISerialLib {
  public:
    virtual ~ISerialLib() = default;
    virtual int sio_open(int port) = 0;
    virtual int sio_close(int port) = 0;
    virtual int sio_ioctl(int port, int baud, int mode) = 0;
    virtual int sio_flowctrl(int port, int mode) = 0;
    virtual int sio_DTR(int port, int mode) = 0;
    virtual int sio_RTS(int port, int mode) = 0;
    // Current rate in bit/s, or a negative result.
    virtual long sio_getbaud(int port) = 0;
    // Returns at once: n > 0 bytes copied to buf, 0 when nothing waits, negative on error.
    virtual int sio_read(int port, std::uint8_t* buf, int len) = 0;
    // Writes up to len bytes within the write time-out; the number written, or negative.
    virtual int sio_write(int port, const std::uint8_t* buf, int len) = 0;
    virtual int sio_GetWriteTimeouts(int port, std::int32_t& timeoutMs) = 0;
    virtual int sio_SetWriteTimeouts(int port, std::int32_t timeoutMs) = 0;
};

// The rate in bit/s of a baud code, or 0 for a code outside the table.
long BaudCodeToRate(int code);
const char* SioErrorText(int result);

}  // namespace kv52
