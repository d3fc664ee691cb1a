#include "serial/port_table.h"

// Placeholder until the port table lands: an empty table.
namespace kv52 {
PortTable PortTable::FromEnvironment() { return PortTable{}; }
std::optional<PortTable> PortTable::Build(std::string_view, const std::vector<std::string>&,
                                          std::string*) {
    return PortTable{};
}
std::vector<std::string> PortTable::MachineDevices(const std::string&) { return {}; }
std::optional<std::string> PortTable::path(int number) const {
    const auto it = m_entries.find(number);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}
int PortTable::numberOf(std::string_view p) const {
    for (const auto& [n, path] : m_entries)
        if (path == p) return n;
    return 0;
}
}  // namespace kv52
