// The serial library over POSIX termios: real ports and pseudo-terminals. Ports are opened
// non-blocking and exclusively (TIOCEXCL and flock), so a second program is refused.
#pragma once

#include <map>

#include "serial/port_table.h"
#include "serial/sio.h"

namespace kv52 {

class PosixSerialLib final : public ISerialLib {
public:
    explicit PosixSerialLib(PortTable table);
    ~PosixSerialLib() override;

    const PortTable& table() const { return m_table; }
    // errno of the last failed call on a port (0 when none).
    int lastErrno(int port) const;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baud, int mode) override;
    int sio_flowctrl(int port, int mode) override;
    int sio_DTR(int port, int mode) override;
    int sio_RTS(int port, int mode) override;
    long sio_getbaud(int port) override;
    int sio_read(int port, std::uint8_t* buf, int len) override;
    int sio_write(int port, const std::uint8_t* buf, int len) override;
    int sio_GetWriteTimeouts(int port, std::int32_t& timeoutMs) override;
    int sio_SetWriteTimeouts(int port, std::int32_t timeoutMs) override;

private:
    struct Port {
        int fd = -1;
        long rate = 0;
        std::int32_t writeTimeoutMs = 100;
        bool gone = false;  // the device went away while open
    };
    Port* openPort(int port);
    template <typename Change>
    int applySettings(int port, Change change);
    // Records errno; a device that went away is closed and answers SIO_IOERROR from then on.
    int failed(int port, Port& p, int e, int code);
    int setModemLine(int port, int line, int level);

    PortTable m_table;
    std::map<int, Port> m_ports;
    std::map<int, int> m_errno;
};

}  // namespace kv52
