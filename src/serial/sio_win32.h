// The serial library over the Win32 comm API: CreateFile on \\.\COMn, the line set from a DCB
// filled in completely (GetCommState fails on some virtual ports), COMMTIMEOUTS for reads that
// return at once and for the write time-out. Windows opens a port exclusively by itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "serial/port_table.h"
#include "serial/sio.h"

namespace kv52 {

// The path CreateFile needs for a port table entry: "COM12" becomes "\\.\COM12" (numbers above
// 9 only open that way); any other path is used as it is.
std::string Win32DevicePath(const std::string& path);

class Win32SerialLib final : public ISerialLib {
  public:
    explicit Win32SerialLib(PortTable table);
    ~Win32SerialLib() override;

    const PortTable& table() const { return m_table; }
    // GetLastError() of the last failed call on a port (0 when none).
    unsigned long lastError(int port) const;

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
    struct Port;
    Port* openPort(int port);
    int failed(int port, Port& p, unsigned long error, int code);
    int apply(int port, Port& p);
    int applyTimeouts(int port, Port& p);

    PortTable m_table;
    std::map<int, std::unique_ptr<Port>> m_ports;
    std::map<int, unsigned long> m_errors;
};

}  // namespace kv52
