/*
 * Sorts what the user typed into COM numbers and everything else, and builds the matching port
 * choice. ComDigits makes that decision for both PortKey and ChoosePort.
 */
#include "serial/port_choice.h"

namespace kv52 {

std::string_view WithoutComPrefix(std::string_view text) {
    // Only all-upper or all-lower case matches: "Com3" stays whole and then counts as a path, as
    // does a bare "COM".
    if (text.size() > 3 && (text.substr(0, 3) == "COM" || text.substr(0, 3) == "com"))
        text.remove_prefix(3);
    return text;
}

std::optional<std::string> ComDigits(std::string_view text) {
    text = WithoutComPrefix(text);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::string(text);
}

std::string PortKey(std::string_view text) {
    // Nine digits fit a 32-bit long, so stol cannot overflow; leading zeros vanish, "COM003"
    // giving "COM3".
    if (const auto digits = ComDigits(text))
        return "COM" + std::to_string(std::stol(digits->substr(0, 9)));
    return std::string(text);
}

PortChoice ChoosePort(std::string_view text,
                      const std::function<PortTable(std::string* error)>& table,
                      const PortHelp& help) {
    PortChoice c;
    const auto digits = ComDigits(text);
    if (!digits || digits->size() > 4) {
        c.number = kPathPort;
        c.name = std::string(text);
        c.table = PortTable({{c.number, c.name}});
        return c;
    }
    c.table = table(&c.error);
    c.number = std::stoi(*digits);
    c.name = "COM" + std::to_string(c.number);
    // The table's own error, if set, is kept over this hint.
    if (const auto path = c.table.path(c.number))
        c.name += " (" + *path + ")";
    else if (c.error.empty())
        c.error = c.name + " is not in the port table (" + help.seeAlso + "KV52_PORTS=\"" +
                  std::to_string(c.number) + "=/dev/ttyUSB0\" adds one, or give " + help.givePath +
                  ")";
    return c;
}

}  // namespace kv52
