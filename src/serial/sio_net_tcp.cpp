// The raw TCP line: a serial server in transparent mode passes the RTU bytes as they are.
#include "serial/sio_net.h"

namespace kv52 {

void NetSerialLib::takeTcp(Port& p, const std::uint8_t* buf, std::size_t n) {
    firstByteCame(p);
    p.in.insert(p.in.end(), buf, buf + n);
}

}  // namespace kv52
