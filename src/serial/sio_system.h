// The serial library of the system the program runs on: termios on Linux, the Win32 comm API
// on Windows, and network lines named by URLs on both. Programs take it from here so none of them
// names a backend.
#pragma once

#include <functional>
#include <memory>

#include "serial/port_table.h"
#include "serial/sio.h"

namespace kv52 {

// Every port of the table: a URL entry is a network line (sio_net.h), a path the system's port.
// `whileWaiting` (optional) runs while a network line's call waits (see NetSerialLib::Options).
std::unique_ptr<ISerialLib> MakeSystemSerialLib(PortTable table,
                                                std::function<void()> whileWaiting = {});
// The system's serial ports only (one implementation per system).
std::unique_ptr<ISerialLib> MakeLocalSerialLib(PortTable table);

}  // namespace kv52
