// Network lines on Windows: the same calls as on POSIX, over Winsock 2. Winsock is started once,
// on the first connect, and left running until the program ends.
// Our headers first: <windows.h> defines BAUD_110 and the like as macros.
// clang-format off
#include "serial/net_socket.h"
#include "serial/sio.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <chrono>
#include <string>

namespace kv52::net {

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Winsock reports errors by its own numbers and not through errno; codes without words of their
// own are shown as a number, so that the user can still look them up.
std::string ErrorText(int e) {
    switch (e) {
        case WSAECONNREFUSED:
            return "connection refused";
        case WSAETIMEDOUT:
            return "no answer to the connection (timed out)";
        case WSAEHOSTUNREACH:
            return "host unreachable";
        case WSAENETUNREACH:
            return "network unreachable";
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return "the connection was reset";
        case WSAENOTCONN:
        case WSAESHUTDOWN:
            return "the connection is closed";
        default:
            return "socket error " + std::to_string(e);
    }
}

// The static is initialised once, even when several connect threads arrive together, and the
// others wait for its result. A failed start is remembered too and not tried again.
bool Started() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Waits up to `ms` for one of `events` on s (WSAPoll's POLLRDNORM / POLLWRNORM); the events seen.
short Wait(SOCKET s, short events, int ms) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    const int n = ::WSAPoll(&p, 1, ms < 0 ? 0 : ms);
    // A time-out and a failed poll both give 0. Error and hang-up flags can be set without being
    // asked for, so a non-zero result says that something happened, not that the wanted event did.
    return n > 0 ? p.revents : 0;
}

// One connect attempt to one address; the socket or INVALID_SOCKET with the words in `why`. A
// connection the server took and reset at once leaves what it sent first in `said`.
SOCKET ConnectOne(const addrinfo* ai, Clock::time_point deadline, std::string& why, bool& reset,
                  std::string& said) {
    const SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
        why = ErrorText(::WSAGetLastError());
        return INVALID_SOCKET;
    }
    // Must come before connect: on a blocking socket the call below would wait for as long as the
    // system likes, whatever the deadline says.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    int r = ::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    // WSAEWOULDBLOCK is the normal start of a non-blocking connect, the counterpart of EINPROGRESS
    // on POSIX.
    if (r == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The time left can be negative after a slow look-up and is clamped to 0, which makes this
        // a single look at the socket.
        const short seen = Wait(s, POLLWRNORM, static_cast<int>(left > 0 ? left : 0));
        if (seen == 0) {
            ::closesocket(s);
            why = ErrorText(WSAETIMEDOUT);
            return INVALID_SOCKET;
        }
        // Wait also returns when the connect has failed, so the outcome is read from SO_ERROR; 0
        // means connected.
        int err = 0;
        int len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err == WSAECONNRESET) {
            reset = true;
            char buf[512];
            // The socket is non-blocking, so this returns at once whether or not the server sent
            // something before the reset.
            const int got = ::recv(s, buf, sizeof buf, 0);
            if (got > 0) said.assign(buf, static_cast<std::size_t>(got));
        }
        r = err == 0 ? 0 : SOCKET_ERROR;
        // Stores the late error as the thread's last error, where the shared failure path below
        // picks it up.
        if (err != 0) ::WSASetLastError(err);
    }
    if (r == SOCKET_ERROR) {
        // Read before closesocket, which may replace the last error with its own.
        why = ErrorText(::WSAGetLastError());
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

}  // namespace

Connected ConnectNow(const std::string& host, std::uint16_t port,
                     std::chrono::steady_clock::time_point deadline) {
    Connected c;
    // Comes first because the look-up and the socket calls fail until WSAStartup has run.
    if (!Started()) {
        c.result = SIO_OPENFAIL;
        c.detail = "the system's network (Winsock 2.2) cannot be started";
        return c;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int g = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (g != 0) {
        c.result = SIO_NODEVICE;
        // On Windows getaddrinfo returns Winsock error numbers, so they can be compared here and
        // passed to ErrorText directly.
        c.detail = g == WSAHOST_NOT_FOUND || g == WSANO_DATA || g == WSANO_RECOVERY
                       ? "the name \"" + host + "\" does not resolve"
                       : "name look-up failed: " + ErrorText(g);
    } else {
        // Stands if the list is empty; otherwise it ends up holding the reason of the last failed
        // address.
        std::string why = "no address";
        for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
            const auto start = Clock::now();
            const SOCKET s = ConnectOne(ai, deadline, why, c.resetAtOnce, c.said);
            if (s != INVALID_SOCKET) {
                // Assigned on success alone, so after a failure c.socket keeps kNoSocket, which
                // the check after the loop relies on.
                c.socket = static_cast<Socket>(s);
                c.connectMs = MsSince(start);
                break;
            }
            // One deadline covers the whole list: an address that uses up the time leaves none for
            // those after it.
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

// Returns the number of bytes sent, which is below `len` when room runs out: with 5 of 8 bytes
// taken at the deadline it gives 5, with none SIO_WRITETIMEOUT. A caller must compare the count
// with `len`.
int Send(Socket sock, const std::uint8_t* data, int len, int timeoutMs, std::string* detail) {
    const SOCKET s = static_cast<SOCKET>(sock);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int done = 0;
    while (done < len) {
        const int n = ::send(s, reinterpret_cast<const char*>(data) + done, len - done, 0);
        if (n > 0) {
            done += n;
            continue;
        }
        // Fetched straight after send, before another call can change it.
        const int e = ::WSAGetLastError();
        if (n == SOCKET_ERROR && e != WSAEWOULDBLOCK) {
            if (detail) *detail = ErrorText(e);
            return SIO_IOERROR;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // The result is not needed: the loop tries send again, which either takes bytes, reports
        // the error or leads back to the time check.
        Wait(s, POLLWRNORM, static_cast<int>(left));
    }
    return done > 0 || len == 0 ? done : SIO_WRITETIMEOUT;
}

int Receive(Socket sock, std::uint8_t* buf, int len, std::string* detail) {
    const int n = ::recv(static_cast<SOCKET>(sock), reinterpret_cast<char*>(buf), len, 0);
    if (n > 0) return n;
    // A return of 0 from recv is an orderly close and becomes an error, because 0 from this
    // function already means that nothing waits. `len` must therefore be above 0.
    if (n == 0) {
        if (detail) *detail = "the server closed the connection";
        return SIO_IOERROR;
    }
    const int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return 0;
    if (detail) *detail = ErrorText(e);
    return SIO_IOERROR;
}

bool WaitReadable(Socket s, int ms) {
    // Any flag counts, so the end of a connection also wakes the caller, and the Receive that
    // follows tells what happened.
    return Wait(static_cast<SOCKET>(s), POLLRDNORM, ms) != 0;
}

void CloseSocket(Socket s) {
    // A failed connect that Connect has abandoned arrives here as kNoSocket, and there is nothing
    // to close.
    if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace kv52::net
