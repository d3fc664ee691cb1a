// Linux: the devices under /dev in the default order, numbered from 1.
#include "serial/port_table.h"

namespace kv52 {

PortTable PortTable::MachineTable() {
    return Build("", MachineDevices()).value_or(PortTable{});
}

std::optional<PortTable> PortTable::MergedWithMachine(std::string_view mapping,
                                                      std::string* error) {
    return Build(mapping, MachineDevices(), error);
}

std::string PortTable::DeviceName(const std::string&) {
    return {};
}

}  // namespace kv52
