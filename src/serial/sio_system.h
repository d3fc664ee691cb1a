// The serial library of the system the program runs on: termios on Linux, the Win32 comm API
// on Windows. Programs take it from here so none of them names a backend.
#pragma once

#include <memory>

#include "serial/port_table.h"
#include "serial/sio.h"

namespace kv52 {

std::unique_ptr<ISerialLib> MakeSystemSerialLib(PortTable table);

}  // namespace kv52
