/*
 * Serves TCP with non-blocking sockets. open() must succeed first; accept() then hands out client
 * descriptors, which the caller owns, uses through TcpRead and TcpWrite and ends with TcpClose.
 * The listener itself keeps only its own socket and a description of the bound address.
 */
#include "sim/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv52::sim {

namespace {

std::string Describe(const sockaddr* sa, bool& loopback) {
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
        return std::string(host) + ":" + std::to_string(port);
    }
    // Any family other than AF_INET is read as IPv6, so callers must pass one of these two.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

TcpListener::~TcpListener() {
    if (m_fd >= 0) ::close(m_fd);
}

bool TcpListener::open(const std::string& host, std::uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = "cannot listen on " + host + ": " + ::gai_strerror(rc);
        return false;
    }
    int lastErrno = 0;
    // A name can resolve to several addresses; the first one that can be bound is used and the
    // rest are ignored.
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                ai->ai_protocol);
        if (fd < 0) {
            lastErrno = errno;
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
            // Saved before close(), which may change errno.
            lastErrno = errno;
            ::close(fd);
            continue;
        }
        // Asks the socket for its address, because with port 0 the system has only now picked the
        // real port.
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        m_address = Describe(reinterpret_cast<const sockaddr*>(&bound), m_loopback);
        m_fd = fd;
        break;
    }
    ::freeaddrinfo(found);
    if (m_fd < 0) {
        error = "cannot listen on " + host + ":" + service + ": " +
                (lastErrno == EADDRINUSE ? std::string("the port is taken")
                                         : std::string(std::strerror(lastErrno)));
        return false;
    }
    return true;
}

int TcpListener::accept(std::string& peer) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd =
        ::accept4(m_fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // -1 covers both no client waiting and a failed accept.
    if (fd < 0) return -1;
    // Sends small replies at once instead of holding them back to merge with later data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A throwaway for the peer's result; m_loopback describes the listening address and must not
    // change here.
    bool loopback = true;
    peer = Describe(reinterpret_cast<const sockaddr*>(&from), loopback);
    return fd;
}

// Returns the bytes read, -1 when there is nothing to read yet, and 0 when the connection is
// closed or broken. n must be above 0, or the result would look like a closed connection.
long TcpRead(int fd, std::uint8_t* buf, std::size_t n) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r > 0) return static_cast<long>(r);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    return 0;
}

// The signs differ from TcpRead: 0 means try again later and -1 means the connection failed. Fewer
// than n bytes may be taken, and the caller must keep the rest.
long TcpWrite(int fd, const std::uint8_t* data, std::size_t n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w >= 0) return static_cast<long>(w);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

void TcpClose(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace kv52::sim
