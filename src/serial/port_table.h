// COM numbers to device paths. Default: the machine's serial devices in a fixed order (USB
// adapters ttyUSB*, ttyACM* first, then ttyS*, ttyAMA* and the like, each in natural numeric
// order) numbered from 1. KV52_PORTS overrides: "1=/dev/ttyUSB0,3=/dev/pts/5" is the whole
// table; with a leading "+" its entries are merged into the default order instead: mapped
// numbers take their paths and the machine's devices not named fill the numbers left free.
// Numbers run from 1 to kMaxPortNumber, the range the link lists. On Windows COM numbers are
// the system's own: the default table is the system's list of serial ports, COMn at n.
// An entry may be a network line instead of a path: tcp://, rfc2217:// or modbus-tcp://
// HOST:PORT (serial/net_url.h), as in "5=tcp://serial-server:4001".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv52 {

class PortTable {
public:
    static constexpr int kMaxPortNumber = 100;

    PortTable() = default;
    explicit PortTable(std::map<int, std::string> entries) : m_entries(std::move(entries)) {}

    // The table in force for this process: KV52_PORTS if set, else the machine's devices.
    // KV52_PORTS set but empty is an empty table (no ports at all). A malformed value gives an
    // empty table too, so a typo never lets the tool touch a real port the user did not name;
    // the reason goes to `error`, or to stderr when `error` is null.
    static PortTable FromEnvironment(std::string* error = nullptr);
    // mapping: a KV52_PORTS value or the same text from the settings (empty or "+": the default
    // order); devices: the machine's serial devices in default order. nullopt with `error` set
    // when the mapping is malformed (not number=path, a number outside 1..100, a number twice).
    static std::optional<PortTable> Build(std::string_view mapping,
                                          const std::vector<std::string>& devices,
                                          std::string* error = nullptr);
    // The machine's serial devices under devDir, in the default order.
    static std::vector<std::string> MachineDevices(const std::string& devDir = "/dev");

    // The table without KV52_PORTS (Linux: MachineDevices() numbered from 1; Windows: the
    // system's ports under their own numbers), and a KV52_PORTS value with a leading "+"
    // merged into it. One implementation per system.
    static PortTable MachineTable();
    static std::optional<PortTable> MergedWithMachine(std::string_view mapping, std::string* error);
    // The system's name of the device behind a path where it has one beside the path
    // (Windows: "\Device\Serial0" for COM1), else empty.
    static std::string DeviceName(const std::string& path);

    std::optional<std::string> path(int number) const;
    // The number a device path has in the table, or 0.
    int numberOf(std::string_view path) const;
    const std::map<int, std::string>& entries() const { return m_entries; }
    // "1=/dev/ttyUSB0,2=/dev/ttyS0": the mapping as shown to the user; Build() reads it back.
    std::string ToString() const;

private:
    std::map<int, std::string> m_entries;
};

}  // namespace kv52
