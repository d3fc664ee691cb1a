/*
 * Opens, reads, writes and closes TCP connections on POSIX systems, and turns errno values into
 * library codes and words for the user. A connect resolves the name, then tries the addresses one
 * by one against a shared deadline. The sockets are non-blocking, so waiting is done in poll with
 * a bounded time. Sending and receiving therefore rely on a socket that was opened here.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "serial/net_socket.h"
#include "serial/sio.h"

namespace kv52::net {

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string ErrnoText(int e) {
    switch (e) {
        case ECONNREFUSED:
            return "connection refused";
        case ETIMEDOUT:
            return "no answer to the connection (timed out)";
        case EHOSTUNREACH:
            return "host unreachable";
        case ENETUNREACH:
            return "network unreachable";
        case ECONNRESET:
            return "the connection was reset";
        case EPIPE:
            return "the connection is closed";
        default:
            return std::strerror(e);
    }
}

// One connect attempt to one address; the socket or -1 with errno's words in `why`. A
// connection the server took and reset before we saw it complete leaves what the server sent
// first in `said` and sets `reset`.
int ConnectOne(const addrinfo* ai, Clock::time_point deadline, std::string& why, bool& reset,
               std::string& said) {
    // With SOCK_NONBLOCK set from the start, connect returns EINPROGRESS at once and the wait is
    // left to poll, which can keep to the deadline.
    const int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        why = ErrnoText(errno);
        return -1;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r < 0 && errno == EINPROGRESS) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            // A deadline already past is clamped to 0, since poll takes a negative time as waiting
            // without end.
            n = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            ::close(fd);
            why = ErrnoText(ETIMEDOUT);
            return -1;
        }
        // A socket also turns writable when its connect fails, so poll's answer alone proves
        // nothing; SO_ERROR holds the real outcome, and reading it clears it.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == ECONNRESET) {
            // Bytes that came before the reset are still queued behind the error just taken.
            reset = true;
            char buf[512];
            const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) said.assign(buf, static_cast<std::size_t>(got));
        }
        r = err == 0 ? 0 : -1;
        // Puts the late error where a directly failing connect leaves its own, so the check below
        // serves both cases.
        errno = err;
    }
    if (r < 0) {
        // The words are taken before the close, which may change errno.
        why = ErrnoText(errno);
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
#ifdef TCP_QUICKACK
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
    return fd;
}

}  // namespace

Connected ConnectNow(const std::string& host, std::uint16_t port,
                     std::chrono::steady_clock::time_point deadline) {
    Connected c;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    // This call blocks and takes no deadline, so it must stay on the worker thread.
    const int g = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (g != 0) {
        // A failed look-up is told apart from a failed connect: SIO_NODEVICE here, SIO_OPENFAIL
        // below.
        c.result = SIO_NODEVICE;
        c.detail = g == EAI_NONAME || g == EAI_NODATA || g == EAI_FAIL
                       ? "the name \"" + host + "\" does not resolve"
                       : std::string("name look-up failed: ") + ::gai_strerror(g);
    } else {
        // Each failed attempt overwrites this text, so the user reads the reason of the last
        // address tried.
        std::string why = "no address";
        for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
            // Restarted for each address, so connectMs leaves out the look-up and earlier failed
            // attempts.
            const auto start = Clock::now();
            const int fd = ConnectOne(ai, deadline, why, c.resetAtOnce, c.said);
            if (fd >= 0) {
                c.socket = fd;
                c.connectMs = MsSince(start);
                break;
            }
            // Checked after the attempt, so the first address is tried even when the look-up used
            // up the time.
            if (Clock::now() >= deadline) break;
        }
        ::freeaddrinfo(list);
        if (c.socket == kNoSocket) {
            c.result = SIO_OPENFAIL;
            c.detail = why;
        }
    }
    return c;
}

// Sends what the system takes, waits for room and goes on with the rest. If 5 of 8 bytes are gone
// when the time runs out, it returns 5; if none are, SIO_WRITETIMEOUT. An I/O error returns
// SIO_IOERROR even after part of the data was sent.
int Send(Socket s, const std::uint8_t* data, int len, int timeoutMs, std::string* detail) {
    const int fd = static_cast<int>(s);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int done = 0;
    while (done < len) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; without it SIGPIPE
        // would by default end the program.
        const ssize_t n =
            ::send(fd, data + done, static_cast<std::size_t>(len - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (detail) *detail = ErrnoText(errno);
            return SIO_IOERROR;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The time is checked after a send was tried, so a timeoutMs of 0 still gets one attempt.
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return done > 0 || len == 0 ? done : SIO_WRITETIMEOUT;
}

int Receive(Socket s, std::uint8_t* buf, int len, std::string* detail) {
    while (true) {
        const ssize_t n = ::recv(static_cast<int>(s), buf, static_cast<std::size_t>(len), 0);
        if (n > 0) {
#ifdef TCP_QUICKACK
            // What came is acknowledged at once, not up to 40 ms later: a server that sends a
            // reply in two pieces without TCP_NODELAY (ser2net does) holds the second piece
            // until the first is acknowledged. The system turns this off again by itself.
            const int one = 1;
            ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
            return static_cast<int>(n);
        }
        // From recv, 0 means that the far end closed in good order, whereas 0 from this function
        // means that nothing waits. `len` must be above 0, or an empty read would look like a
        // close.
        if (n == 0) {
            if (detail) *detail = "the server closed the connection";
            return SIO_IOERROR;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (detail) *detail = ErrnoText(errno);
        return SIO_IOERROR;
    }
}

bool WaitReadable(Socket s, int ms) {
    pollfd p{static_cast<int>(s), POLLIN, 0};
    int n;
    do {
        // A negative time would make poll wait without end, so it becomes a plain look.
        n = ::poll(&p, 1, ms < 0 ? 0 : ms);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

void CloseSocket(Socket s) {
    // Connect's worker closes an abandoned result without looking whether it holds a socket, so
    // kNoSocket has to be accepted.
    if (s != kNoSocket) ::close(static_cast<int>(s));
}

}  // namespace kv52::net
