// COM numbers to device paths. Default: the machine's serial devices in a fixed order (USB
// adapters ttyUSB*, ttyACM* first, then ttyS*, ttyAMA* and the like, each in natural numeric
// order) numbered from 1. KV52_PORTS overrides: "1=/dev/ttyUSB0,3=/dev/pts/5" is the whole
// table; with a leading "+" its entries are merged into the default order instead.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv52 {

class PortTable {
public:
    PortTable() = default;
    explicit PortTable(std::map<int, std::string> entries) : m_entries(std::move(entries)) {}

    // The table in force for this process: KV52_PORTS if set, else the machine's devices.
    static PortTable FromEnvironment();
    // spec: the value of KV52_PORTS (may be empty: the default order); devices: the
    // machine's serial devices in default order. nullopt with `error` set on a malformed spec.
    static std::optional<PortTable> Build(std::string_view spec,
                                          const std::vector<std::string>& devices,
                                          std::string* error = nullptr);
    // The machine's serial devices under devDir, in the default order.
    static std::vector<std::string> MachineDevices(const std::string& devDir = "/dev");

    std::optional<std::string> path(int number) const;
    // The number a device path has in the table, or 0.
    int numberOf(std::string_view path) const;
    const std::map<int, std::string>& entries() const { return m_entries; }

private:
    std::map<int, std::string> m_entries;
};

}  // namespace kv52
