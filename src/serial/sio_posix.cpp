#include "serial/sio_posix.h"

// Placeholder until the POSIX backend lands: every port refuses to open.
namespace kv52 {
PosixSerialLib::PosixSerialLib(PortTable table) : m_table(std::move(table)) {}
PosixSerialLib::~PosixSerialLib() = default;
int PosixSerialLib::lastErrno(int) const { return 0; }
int PosixSerialLib::sio_open(int) { return SIO_BADPORT; }
int PosixSerialLib::sio_close(int) { return SIO_OK; }
int PosixSerialLib::sio_ioctl(int, int, int) { return SIO_BADPORT; }
int PosixSerialLib::sio_flowctrl(int, int) { return SIO_BADPORT; }
int PosixSerialLib::sio_DTR(int, int) { return SIO_BADPORT; }
int PosixSerialLib::sio_RTS(int, int) { return SIO_BADPORT; }
long PosixSerialLib::sio_getbaud(int) { return SIO_BADPORT; }
int PosixSerialLib::sio_read(int, std::uint8_t*, int) { return SIO_BADPORT; }
int PosixSerialLib::sio_write(int, const std::uint8_t*, int) { return SIO_BADPORT; }
int PosixSerialLib::sio_GetWriteTimeouts(int, std::int32_t&) { return SIO_BADPORT; }
int PosixSerialLib::sio_SetWriteTimeouts(int, std::int32_t) { return SIO_BADPORT; }
}  // namespace kv52
