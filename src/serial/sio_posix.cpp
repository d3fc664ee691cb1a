#include "serial/sio_posix.h"

// termios2 (asm/termbits.h) instead of <termios.h>: it takes any rate in bit/s, which the
// module's table needs (7200 bit/s has no Bxxx constant). The two headers cannot be mixed.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "serial/sio_system.h"

namespace kv52 {

namespace {

int OpenErrorCode(int e) {
    switch (e) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return SIO_NODEVICE;
        case EBUSY:
        case EWOULDBLOCK:
            return SIO_BUSY;
        case EACCES:
        case EPERM:
        case EROFS:
            return SIO_NOPERM;
        default:
            return SIO_OPENFAIL;
    }
}

// What a port whose USB adapter was pulled out answers.
bool DeviceGone(int e) {
    return e == EIO || e == ENXIO || e == ENODEV || e == EBADF || e == EPIPE;
}

// A pseudo-terminal and some adapters have no modem lines; setting them is then no failure.
bool NoModemLines(int e) {
    return e == ENOTTY || e == EINVAL || e == EOPNOTSUPP;
}

int Ioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Raw 8-bit line without flow control: no echo, no signals, no translation of CR/LF, and no
// XON/XOFF taken out of the data (0x11 and 0x13 occur in frames); reads return what has arrived.
void MakeRaw(termios2& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN when nothing waits, 0 only after a hang-up
    t.c_cc[VTIME] = 0;
}

}  // namespace

std::unique_ptr<ISerialLib> MakeLocalSerialLib(PortTable table) {
    return std::make_unique<PosixSerialLib>(std::move(table));
}

PosixSerialLib::PosixSerialLib(PortTable table) : m_table(std::move(table)) {}

PosixSerialLib::~PosixSerialLib() {
    while (!m_ports.empty()) sio_close(m_ports.begin()->first);
}

int PosixSerialLib::lastErrno(int port) const {
    const auto it = m_errno.find(port);
    return it == m_errno.end() ? 0 : it->second;
}

PosixSerialLib::Port* PosixSerialLib::openPort(int port) {
    const auto it = m_ports.find(port);
    return it == m_ports.end() ? nullptr : &it->second;
}

int PosixSerialLib::sio_open(int port) {
    m_errno[port] = 0;
    const auto path = m_table.path(port);
    if (!path) return SIO_BADPORT;
    if (openPort(port)) return SIO_BUSY;  // already open through this library

    int fd;
    do {
        fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_errno[port] = errno;
        return OpenErrorCode(errno);
    }
    auto refuse = [&](int e, int code) {
        m_errno[port] = e;
        ::close(fd);
        return code;
    };

    termios2 t{};
    if (Ioctl(fd, TCGETS2, &t) < 0) return refuse(errno, SIO_OPENFAIL);  // not a serial line
    // The lock first: a holder that only locks must not find our exclusive flag left behind.
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK) return refuse(EBUSY, SIO_BUSY);
    if (Ioctl(fd, TIOCEXCL, nullptr) < 0) return refuse(errno, SIO_OPENFAIL);

    MakeRaw(t);
    if (Ioctl(fd, TCSETS2, &t) < 0) {
        const int e = errno;
        Ioctl(fd, TIOCNXCL, nullptr);
        return refuse(e, SIO_OPENFAIL);
    }
    Port p;
    p.fd = fd;
    p.rate = static_cast<long>(t.c_ospeed);
    m_ports[port] = p;
    return SIO_OK;
}

int PosixSerialLib::sio_close(int port) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (p->fd >= 0) {
        // Drop output still queued (a stalled handshake line would otherwise hold close()
        // for the driver's closing wait) and let the next program have the line.
        Ioctl(p->fd, TCFLSH, reinterpret_cast<void*>(TCIOFLUSH));
        Ioctl(p->fd, TIOCNXCL, nullptr);
        ::close(p->fd);
    }
    m_ports.erase(port);
    return SIO_OK;
}

// Reads the line settings, lets `change` edit them and applies them.
template <typename Change>
int PosixSerialLib::applySettings(int port, Change change) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (p->gone) return SIO_IOERROR;
    termios2 t{};
    if (Ioctl(p->fd, TCGETS2, &t) < 0) return failed(port, *p, errno, SIO_FAIL);
    change(t);
    if (Ioctl(p->fd, TCSETS2, &t) < 0) return failed(port, *p, errno, SIO_FAIL);
    termios2 now{};
    if (Ioctl(p->fd, TCGETS2, &now) == 0) p->rate = static_cast<long>(now.c_ospeed);
    return SIO_OK;
}

int PosixSerialLib::failed(int port, Port& p, int e, int code) {
    m_errno[port] = e;
    if (!DeviceGone(e)) return code;
    // Release the node at once: a re-plugged adapter then gets its old name back, and later
    // calls answer without touching the system, so a polling caller never spins on errors.
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
    p.gone = true;
    return SIO_IOERROR;
}

int PosixSerialLib::sio_ioctl(int port, int baud, int mode) {
    const long rate = BaudCodeToRate(baud);
    const int parity = mode & MODE_PARITY;
    if (rate <= 0 || !ModeKnown(mode)) {
        if (!openPort(port)) return SIO_BADPORT;
        return SIO_BADPARM;
    }
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    return applySettings(port, [&](termios2& t) {
        t.c_cflag &=
            ~static_cast<tcflag_t>(CBAUD | CIBAUD | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
        t.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | kSizes[mode & MODE_DATA_BITS];
        t.c_ispeed = static_cast<speed_t>(rate);
        t.c_ospeed = static_cast<speed_t>(rate);
        if (mode & MODE_STOP_BITS) t.c_cflag |= CSTOPB;
        if (parity == P_ODD) t.c_cflag |= PARENB | PARODD;
        if (parity == P_EVEN) t.c_cflag |= PARENB;
        if (parity == P_MARK) t.c_cflag |= PARENB | CMSPAR | PARODD;
        if (parity == P_SPACE) t.c_cflag |= PARENB | CMSPAR;
        t.c_cflag |= CLOCAL | CREAD;
    });
}

int PosixSerialLib::sio_flowctrl(int port, int mode) {
    if (mode & ~(F_HW | F_SW)) return openPort(port) ? SIO_BADPARM : SIO_BADPORT;
    return applySettings(port, [&](termios2& t) {
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        if (mode & F_HW) t.c_cflag |= CRTSCTS;
        if (mode & 4) t.c_iflag |= IXON;   // pause our output on XOFF from the module
        if (mode & 8) t.c_iflag |= IXOFF;  // send XOFF when our input fills up
    });
}

int PosixSerialLib::setModemLine(int port, int line, int level) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (level != 0 && level != 1) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    int bits = line;
    if (Ioctl(p->fd, level ? TIOCMBIS : TIOCMBIC, &bits) < 0) {
        if (NoModemLines(errno)) return SIO_OK;
        return failed(port, *p, errno, SIO_FAIL);
    }
    return SIO_OK;
}

int PosixSerialLib::sio_DTR(int port, int mode) {
    return setModemLine(port, TIOCM_DTR, mode);
}

int PosixSerialLib::sio_RTS(int port, int mode) {
    return setModemLine(port, TIOCM_RTS, mode);
}

long PosixSerialLib::sio_getbaud(int port) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (p->gone) return SIO_IOERROR;
    termios2 t{};
    if (Ioctl(p->fd, TCGETS2, &t) < 0) return failed(port, *p, errno, SIO_FAIL);
    p->rate = static_cast<long>(t.c_ospeed);
    return p->rate;
}

int PosixSerialLib::sio_read(int port, std::uint8_t* buf, int len) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (len < 0 || (len > 0 && !buf)) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    if (len == 0) return 0;
    while (true) {
        const ssize_t n = ::read(p->fd, buf, static_cast<std::size_t>(len));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return failed(port, *p, EIO, SIO_IOERROR);  // hung up
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return failed(port, *p, errno, SIO_FAIL);
    }
}

int PosixSerialLib::sio_write(int port, const std::uint8_t* buf, int len) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (len < 0 || (len > 0 && !buf)) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(p->writeTimeoutMs, 0));
    int done = 0;
    while (done < len) {
        const ssize_t n = ::write(p->fd, buf + done, static_cast<std::size_t>(len - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int code = failed(port, *p, errno, SIO_FAIL);
            return done > 0 ? done : code;
        }
        // The driver's buffer is full: wait for room until the write time-out runs out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{p->fd, POLLOUT, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (pfd.revents & (POLLERR | POLLNVAL))) {
            const int code = failed(port, *p, EIO, SIO_IOERROR);
            return done > 0 ? done : code;
        }
    }
    if (done < len) m_errno[port] = ETIMEDOUT;
    return done > 0 || len == 0 ? done : SIO_WRITETIMEOUT;
}

int PosixSerialLib::sio_GetWriteTimeouts(int port, std::int32_t& timeoutMs) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    timeoutMs = p->writeTimeoutMs;
    return SIO_OK;
}

int PosixSerialLib::sio_SetWriteTimeouts(int port, std::int32_t timeoutMs) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (timeoutMs < 0) return SIO_BADPARM;
    p->writeTimeoutMs = timeoutMs;
    return SIO_OK;
}

}  // namespace kv52
