// Network lines on Windows: the Winsock calls are still to come. Until then every network line
// is a port that cannot be opened, with words that say so; serial ports are not affected.
#include "serial/net_socket.h"
#include "serial/sio.h"

namespace kv52::net {

Connected Connect(const std::string&, std::uint16_t, int) {
    Connected c;
    c.result = SIO_OPENFAIL;
    c.detail = "network lines are not available in the Windows build yet";
    return c;
}

int Send(Socket, const std::uint8_t*, int, int, std::string* detail) {
    if (detail) *detail = "no connection";
    return SIO_IOERROR;
}

int Receive(Socket, std::uint8_t*, int, std::string* detail) {
    if (detail) *detail = "no connection";
    return SIO_IOERROR;
}

bool WaitReadable(Socket, int) {
    return false;
}

void CloseSocket(Socket) {}

}  // namespace kv52::net
