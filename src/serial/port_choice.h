// Which port a user means: a COM number of the port table ("3", "COM3", "com3"), or a device
// path or network URL given as it is, which becomes a port of its own. kv52ctl's --port, each
// line of kv52d's configuration and the configuration's check for a port named twice read the
// text by these rules.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "serial/port_table.h"

namespace kv52 {

// The number a port given by its path or URL gets: above the COM numbers people use.
inline constexpr int kPathPort = 1000;

// The text without its "COM" or "com" in front (where something follows it).
std::string_view WithoutComPrefix(std::string_view text);
// The digits of a COM number as written ("3", "COM3" and "com3" give "3"); nullopt for text
// that is no COM number (a path, a URL).
std::optional<std::string> ComDigits(std::string_view text);

// One spelling of each port: "COM3" for every spelling of COM number 3, other text as it is.
std::string PortKey(std::string_view text);

struct PortChoice {
    PortTable table;  // the table the number is looked up in
    int number = 0;
    std::string name;   // as the user knows the port: "COM3 (/dev/ttyUSB0)", a path, a URL
    std::string error;  // the table's own fault, or a COM number it does not have; else empty
};

// How a front end points to its own help in the words for a COM number the table lacks.
struct PortHelp {
    std::string seeAlso;   // put before the hint, e.g. "see `kv52ctl ports`; "
    std::string givePath;  // what else the user may give: "the device path"
};

// A COM number of up to four digits is looked up in `table()`, which may set its error (a
// malformed KV52_PORTS); any other text is a path or URL in a table of its own, and the
// table is not asked (listing the machine's devices costs milliseconds).
PortChoice ChoosePort(std::string_view text,
                      const std::function<PortTable(std::string* error)>& table,
                      const PortHelp& help);

}  // namespace kv52
