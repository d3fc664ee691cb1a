/*
 * Passes states to systemd as single datagrams and reads back how often it wants a sign of life.
 * Both calls look at the environment anew and keep nothing in between.
 */
#include "daemon/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kv52::daemon {

bool NotifySystemd(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@')) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t n = std::strlen(path);
    // A path that would fill sun_path to its last byte is refused, not cut short.
    if (n >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, n);
    if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The length ends with the name: in an abstract address every byte counts, so trailing zeros
    // would name a different socket.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    const bool ok = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr),
                             len) == static_cast<ssize_t>(state.size());
    ::close(fd);
    return ok;
}

std::chrono::microseconds WatchdogInterval() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec) return {};
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && std::atol(pid) != ::getpid())
        return {};
    char* end = nullptr;
    const long long v = std::strtoll(usec, &end, 10);
    if (end == usec || *end != '\0' || v <= 0) return {};
    return std::chrono::microseconds(v);
}

}  // namespace kv52::daemon
