#include "serial/sio_win32.h"

#include <windows.h>

#include <algorithm>

#include "platform/os.h"
#include "serial/sio_system.h"

namespace kv52 {

namespace {

int OpenErrorCode(DWORD e) {
    switch (e) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_UNIT:
            return SIO_NODEVICE;
        // Windows answers "access denied" for a port another program holds open: a serial
        // port grants no access by user, so this is the busy case, not a permission.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return SIO_BUSY;
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_WRITE_PROTECT:
            return SIO_NOPERM;
        default:
            return SIO_OPENFAIL;
    }
}

// What a port whose USB adapter was pulled out answers.
bool DeviceGone(DWORD e) {
    return e == ERROR_DEVICE_NOT_CONNECTED || e == ERROR_BAD_COMMAND || e == ERROR_GEN_FAILURE ||
           e == ERROR_INVALID_HANDLE || e == ERROR_ACCESS_DENIED || e == ERROR_OPERATION_ABORTED ||
           e == ERROR_DEV_NOT_EXIST || e == ERROR_FILE_NOT_FOUND;
}

bool IsComName(const std::string& path) {
    if (path.size() < 4 || path.size() > 6) return false;
    if (CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path.c_str(), 3, "COM", 3) != CSTR_EQUAL)
        return false;
    return std::all_of(path.begin() + 3, path.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A raw 8-bit line at 9600 bit/s, no flow control, DTR and RTS on, nothing replaced or
// dropped: every field set here, none inherited from the port.
DCB RawLine() {
    DCB d{};
    d.DCBlength = sizeof d;
    d.BaudRate = CBR_9600;
    d.fBinary = TRUE;
    d.fParity = FALSE;
    d.fOutxCtsFlow = FALSE;
    d.fOutxDsrFlow = FALSE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fDsrSensitivity = FALSE;
    d.fTXContinueOnXoff = TRUE;
    d.fOutX = FALSE;
    d.fInX = FALSE;
    d.fErrorChar = FALSE;
    d.fNull = FALSE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.fAbortOnError = FALSE;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = 0;
    d.EofChar = 0;
    d.EvtChar = 0;
    return d;
}

}  // namespace

struct Win32SerialLib::Port {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB dcb = RawLine();
    std::int32_t writeTimeoutMs = 100;
    bool gone = false;
};

std::string Win32DevicePath(const std::string& path) {
    return IsComName(path) ? "\\\\.\\" + path : path;
}

std::unique_ptr<ISerialLib> MakeLocalSerialLib(PortTable table) {
    return std::make_unique<Win32SerialLib>(std::move(table));
}

Win32SerialLib::Win32SerialLib(PortTable table) : m_table(std::move(table)) {}

Win32SerialLib::~Win32SerialLib() {
    while (!m_ports.empty()) sio_close(m_ports.begin()->first);
}

unsigned long Win32SerialLib::lastError(int port) const {
    const auto it = m_errors.find(port);
    return it == m_errors.end() ? 0 : it->second;
}

Win32SerialLib::Port* Win32SerialLib::openPort(int port) {
    const auto it = m_ports.find(port);
    return it == m_ports.end() ? nullptr : it->second.get();
}

int Win32SerialLib::failed(int port, Port& p, unsigned long error, int code) {
    m_errors[port] = error;
    if (!DeviceGone(error)) return code;
    // Let go of the handle at once, so a re-plugged adapter can be opened again, and answer
    // later calls without touching the system.
    if (p.handle != INVALID_HANDLE_VALUE) CloseHandle(p.handle);
    p.handle = INVALID_HANDLE_VALUE;
    p.gone = true;
    return SIO_IOERROR;
}

int Win32SerialLib::apply(int port, Port& p) {
    if (!SetCommState(p.handle, &p.dcb)) return failed(port, p, GetLastError(), SIO_FAIL);
    return SIO_OK;
}

// Reads return at once with what has arrived; a write gives up after the write time-out (0 in
// COMMTIMEOUTS would mean no limit, so the shortest limit stands in for 0 ms).
int Win32SerialLib::applyTimeouts(int port, Port& p) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = 0;
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(std::max<std::int32_t>(p.writeTimeoutMs, 1));
    if (!SetCommTimeouts(p.handle, &t)) return failed(port, p, GetLastError(), SIO_FAIL);
    return SIO_OK;
}

int Win32SerialLib::sio_open(int port) {
    m_errors[port] = 0;
    const auto path = m_table.path(port);
    if (!path) return SIO_BADPORT;
    if (openPort(port)) return SIO_BUSY;  // already open through this library

    // No sharing: a second program is refused while we hold the port.
    const HANDLE h =
        CreateFileW(os::Wide(Win32DevicePath(*path)).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        m_errors[port] = e;
        return OpenErrorCode(e);
    }
    auto p = std::make_unique<Port>();
    p->handle = h;
    if (apply(port, *p) != SIO_OK || applyTimeouts(port, *p) != SIO_OK) {
        if (p->handle != INVALID_HANDLE_VALUE) CloseHandle(p->handle);
        return SIO_OPENFAIL;
    }
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    m_ports[port] = std::move(p);
    return SIO_OK;
}

int Win32SerialLib::sio_close(int port) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (p->handle != INVALID_HANDLE_VALUE) {
        // Drop output still queued: a stalled handshake line would otherwise hold the close.
        PurgeComm(p->handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        CloseHandle(p->handle);
    }
    m_ports.erase(port);
    return SIO_OK;
}

int Win32SerialLib::sio_ioctl(int port, int baud, int mode) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    const long rate = BaudCodeToRate(baud);
    const int parity = mode & MODE_PARITY;
    if (rate <= 0 || !ModeKnown(mode)) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    DCB d = p->dcb;
    d.BaudRate = static_cast<DWORD>(rate);
    d.ByteSize = static_cast<BYTE>(5 + (mode & MODE_DATA_BITS));
    d.StopBits = (mode & MODE_STOP_BITS) ? TWOSTOPBITS : ONESTOPBIT;
    d.fParity = parity != P_NONE;
    d.Parity = parity == P_ODD     ? ODDPARITY
               : parity == P_EVEN  ? EVENPARITY
               : parity == P_MARK  ? MARKPARITY
               : parity == P_SPACE ? SPACEPARITY
                                   : NOPARITY;
    if (!SetCommState(p->handle, &d)) return failed(port, *p, GetLastError(), SIO_FAIL);
    p->dcb = d;
    return SIO_OK;
}

int Win32SerialLib::sio_flowctrl(int port, int mode) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (mode & ~(F_HW | F_SW)) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    DCB d = p->dcb;
    const bool hw = (mode & F_HW) != 0;
    d.fOutxCtsFlow = hw;
    d.fRtsControl =
        hw ? RTS_CONTROL_HANDSHAKE
           : (p->dcb.fRtsControl == RTS_CONTROL_DISABLE ? RTS_CONTROL_DISABLE : RTS_CONTROL_ENABLE);
    d.fOutX = (mode & 4) != 0;  // pause our output on XOFF from the module
    d.fInX = (mode & 8) != 0;   // send XOFF when our input fills up
    if (!SetCommState(p->handle, &d)) return failed(port, *p, GetLastError(), SIO_FAIL);
    p->dcb = d;
    return SIO_OK;
}

// The level is kept in the DCB too, so a later change of the line does not undo it. A virtual
// port without modem lines refuses the function: that is no failure, as on a pty.
int Win32SerialLib::sio_DTR(int port, int mode) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (mode != 0 && mode != 1) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    p->dcb.fDtrControl = mode ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    if (!EscapeCommFunction(p->handle, mode ? SETDTR : CLRDTR)) {
        const DWORD e = GetLastError();
        if (DeviceGone(e)) return failed(port, *p, e, SIO_FAIL);
    }
    return SIO_OK;
}

int Win32SerialLib::sio_RTS(int port, int mode) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (mode != 0 && mode != 1) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    if (p->dcb.fRtsControl != RTS_CONTROL_HANDSHAKE)
        p->dcb.fRtsControl = mode ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (!EscapeCommFunction(p->handle, mode ? SETRTS : CLRRTS)) {
        const DWORD e = GetLastError();
        if (DeviceGone(e)) return failed(port, *p, e, SIO_FAIL);
    }
    return SIO_OK;
}

// The rate the port reports where it can, else the one last set.
long Win32SerialLib::sio_getbaud(int port) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (p->gone) return SIO_IOERROR;
    DCB now{};
    now.DCBlength = sizeof now;
    if (GetCommState(p->handle, &now) && now.BaudRate > 0) return static_cast<long>(now.BaudRate);
    return static_cast<long>(p->dcb.BaudRate);
}

int Win32SerialLib::sio_read(int port, std::uint8_t* buf, int len) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (len < 0 || (len > 0 && !buf)) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    if (len == 0) return 0;
    DWORD n = 0;
    if (!ReadFile(p->handle, buf, static_cast<DWORD>(len), &n, nullptr)) {
        const DWORD e = GetLastError();
        DWORD errors = 0;
        ClearCommError(p->handle, &errors, nullptr);  // a framing or parity error holds reads
        return failed(port, *p, e, SIO_FAIL);
    }
    return static_cast<int>(n);
}

int Win32SerialLib::sio_write(int port, const std::uint8_t* buf, int len) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (len < 0 || (len > 0 && !buf)) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    if (len == 0) return 0;
    DWORD n = 0;
    if (!WriteFile(p->handle, buf, static_cast<DWORD>(len), &n, nullptr)) {
        const DWORD e = GetLastError();
        if (n > 0) {
            m_errors[port] = e;
            return static_cast<int>(n);
        }
        if (e == ERROR_SEM_TIMEOUT || e == ERROR_TIMEOUT) {
            m_errors[port] = e;
            return SIO_WRITETIMEOUT;
        }
        return failed(port, *p, e, SIO_FAIL);
    }
    if (n == 0) {
        m_errors[port] = ERROR_TIMEOUT;
        return SIO_WRITETIMEOUT;
    }
    return static_cast<int>(n);
}

int Win32SerialLib::sio_GetWriteTimeouts(int port, std::int32_t& timeoutMs) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    timeoutMs = p->writeTimeoutMs;
    return SIO_OK;
}

int Win32SerialLib::sio_SetWriteTimeouts(int port, std::int32_t timeoutMs) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (timeoutMs < 0) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    const std::int32_t old = p->writeTimeoutMs;
    p->writeTimeoutMs = timeoutMs;
    const int r = applyTimeouts(port, *p);
    if (r != SIO_OK && !p->gone) p->writeTimeoutMs = old;
    return r;
}

}  // namespace kv52
