// The system's socket calls a network line needs, and nothing else: one file per system
// (net_socket_posix.cpp; a Winsock file can stand beside it). Results are the serial
// library's codes, with words for the user in `detail`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kv52::net {

using Socket = long long;
inline constexpr Socket kNoSocket = -1;

struct Connected {
    Socket socket = kNoSocket;
    int result = 0;        // SIO_OK, or SIO_OPENFAIL / SIO_NODEVICE with `detail`
    std::string detail;    // why it failed ("connection refused", "no such host")
    double connectMs = 0;  // the TCP handshake: about one round trip
    // The server took the connection and reset it at once (a serial server turning a second
    // client away can be that quick): what it said before the reset, if anything came.
    bool resetAtOnce = false;
    std::string said;
};

// Looks up `host` and connects, non-blocking, TCP_NODELAY, SO_KEEPALIVE. The look-up and the
// connect run on a worker thread; the caller waits at most `timeoutMs` (a look-up that hangs is
// left to finish on its own and its socket closed).
// With `whileWaiting`, the caller's wait is cut in slices of 10 ms with a call between them.
Connected Connect(const std::string& host, std::uint16_t port, int timeoutMs,
                  const std::function<void()>& whileWaiting = {});

// One system's look-up and connect, run on Connect's worker thread: each address in turn until
// one connects or `deadline` passes (net_socket_posix.cpp, net_socket_win32.cpp).
Connected ConnectNow(const std::string& host, std::uint16_t port,
                     std::chrono::steady_clock::time_point deadline);

// Sends all `len` bytes in one call where the system takes them (one segment per frame with
// Nagle off); waits for room up to `timeoutMs`. The number sent, or a negative code:
// SIO_WRITETIMEOUT, SIO_IOERROR (connection gone, words in `detail`).
int Send(Socket s, const std::uint8_t* data, int len, int timeoutMs, std::string* detail);

// Returns at once: n > 0 bytes read, 0 when nothing waits, SIO_IOERROR when the connection
// is gone (closed by the far end: "closed the connection"; reset; ...), words in `detail`.
int Receive(Socket s, std::uint8_t* buf, int len, std::string* detail);

// Waits up to `ms` for bytes (or the end of the connection) to read.
bool WaitReadable(Socket s, int ms);

void CloseSocket(Socket s);

}  // namespace kv52::net
