// A TCP peer on 127.0.0.1 written for the tests: it accepts one client after another and runs
// the test's script on each connection in a thread of its own. Reads wait on the socket, with
// a generous limit so a broken test fails instead of hanging.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kv52::test {

class SocketPeer {
  public:
    using Script = std::function<void(int fd)>;

    explicit SocketPeer(Script script) : m_script(std::move(script)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 4);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~SocketPeer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    int port() const { return m_port; }
    std::string url(const std::string& scheme, const std::string& query = "") const {
        return scheme + "://127.0.0.1:" + std::to_string(m_port) + query;
    }

    // Up to n bytes, waiting at most ms for the first; empty when none came.
    static std::vector<std::uint8_t> Read(int fd, std::size_t n, int ms = 5000) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return {};
        std::vector<std::uint8_t> buf(n);
        const ssize_t got = ::recv(fd, buf.data(), n, 0);
        buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return buf;
    }
    // Exactly n bytes unless the connection ends or ms pass without a byte.
    static std::vector<std::uint8_t> ReadExactly(int fd, std::size_t n, int ms = 5000) {
        std::vector<std::uint8_t> out;
        while (out.size() < n) {
            const auto part = Read(fd, n - out.size(), ms);
            if (part.empty()) break;
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    static void Write(int fd, const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Waits until the client closes (or ms pass).
    static void AwaitClose(int fd, int ms = 5000) {
        while (!Read(fd, 256, ms).empty()) {
        }
    }

  private:
    void serve() {
        while (!m_stop) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            m_script(fd);
            ::close(fd);
        }
    }

    Script m_script;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace kv52::test
