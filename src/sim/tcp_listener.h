// The simulator's listening socket and its clients' sockets (POSIX): bind, accept, read and
// write without blocking. Nothing here knows Modbus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv52::sim {

class TcpListener {
  public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Resolves host (a name or numeric address) and listens on it. false with a reason in
    // error: a host that does not resolve, a port taken, no permission.
    bool open(const std::string& host, std::uint16_t port, std::string& error);
    int fd() const { return m_fd; }
    // "127.0.0.1:5020" or "[::1]:5020", with the port actually bound.
    const std::string& address() const { return m_address; }
    // Whether only this machine can connect (a loopback address).
    bool loopbackOnly() const { return m_loopback; }

    // A new client, set non-blocking with TCP_NODELAY, and its address in peer; -1 when none
    // is waiting.
    int accept(std::string& peer);

  private:
    int m_fd = -1;
    std::string m_address;
    bool m_loopback = true;
};

// Reads what a client sent, at most n bytes: > 0 bytes read, 0 the client closed or failed,
// -1 nothing to read now.
long TcpRead(int fd, std::uint8_t* buf, std::size_t n);
// Writes as much as the socket takes now: bytes written, or -1 when the client is gone.
long TcpWrite(int fd, const std::uint8_t* data, std::size_t n);
void TcpClose(int fd);

}  // namespace kv52::sim
