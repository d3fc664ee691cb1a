// Uses the kernel's termios2 (arbitrary rates such as 56000 and the exact speed the other end
// asked for), so this file must not see the C library's <termios.h>.
#include "sim/pty_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kv52::sim {

namespace {

std::string SysError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

PtyPort::~PtyPort() {
    if (m_watch >= 0) ::close(m_watch);
    if (m_slave >= 0) ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
}

bool PtyPort::open(std::uint32_t rate, bool twoStopBits, std::string& error) {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_master < 0) {
        error = SysError("cannot create a pseudo-terminal");
        return false;
    }
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        error = SysError("cannot unlock the pseudo-terminal");
        return false;
    }
    char name[128];
    if (::ptsname_r(m_master, name, sizeof name) != 0) {
        error = SysError("cannot name the pseudo-terminal");
        return false;
    }
    m_slavePath = name;
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
        error = SysError("cannot open " + m_slavePath);
        return false;
    }
    struct termios2 t {};
    if (::ioctl(m_slave, TCGETS2, &t) != 0) {
        error = SysError("cannot read the settings of " + m_slavePath);
        return false;
    }
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT) | (twoStopBits ? CSTOPB : 0);
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::ioctl(m_slave, TCSETS2, &t) != 0) {
        error = SysError("cannot set up " + m_slavePath);
        return false;
    }
    // Opens and closes of the slave by other programs tell whether anyone listens. Our own
    // open above came before the watch and is not counted.
    m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch >= 0 && ::inotify_add_watch(m_watch, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(m_watch);
        m_watch = -1;
    }
    return true;
}

std::optional<PeerLine> PtyPort::peerLine() const {
    // On the master side the terminal ioctls act on the slave's settings.
    struct termios2 t {};
    if (::ioctl(m_master, TCGETS2, &t) != 0) return std::nullopt;
    PeerLine p;
    p.rate = t.c_ospeed;
    p.twoStopBits = (t.c_cflag & CSTOPB) != 0;
    p.parity = (t.c_cflag & PARENB) != 0;
    p.oddParity = (t.c_cflag & PARODD) != 0;
    p.echo = (t.c_lflag & ECHO) != 0;
    return p;
}

void PtyPort::takeWatchEvents() {
    if (m_watch < 0) return;
    alignas(struct inotify_event) char buf[4096];
    while (true) {
        const ssize_t n = ::read(m_watch, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            if (ev.mask & IN_OPEN) ++m_clients;
            if ((ev.mask & IN_CLOSE) && m_clients > 0 && --m_clients == 0) {
                ::ioctl(m_slave, TCFLSH, TCIFLUSH);
                // A program that opened the port exclusively (TIOCEXCL) would otherwise leave
                // it locked to everyone but root: our own descriptor keeps the terminal open.
                ::ioctl(m_slave, TIOCNXCL);
            }
            if (ev.mask & IN_Q_OVERFLOW) m_clients = 1;  // lost count: assume a listener
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        }
    }
}

}  // namespace kv52::sim
