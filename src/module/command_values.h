// The two numbers the module requires before it acts on a command: the restart value (written
// to register 0x0025) and the communication-reset value (0x0109). Nothing we have says which
// numbers a module takes, so kRestartValue and kCommResetValue are our own choice; a user with
// the module's manual sets the right ones once (kv52ctl's options or environment, the window's
// settings file, kv52-sim's options) and every front end reads them from here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "module/register_map.h"

namespace kv52::regs {

struct CommandValues {
    std::uint16_t restart = kRestartValue;
    std::uint16_t commReset = kCommResetValue;
    bool operator==(const CommandValues&) const = default;
};

// How a value is written to the user: "0x55AA".
inline std::string CommandValueText(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
    return buf;
}

// "0x55AA" (hex after 0x or 0X) or "21930" (decimal), 0 to 65535, spaces around allowed;
// nullopt for anything else (empty, a sign, other characters, too large).
inline std::optional<std::uint16_t> ParseCommandValue(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (const char c : text) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    }
    if (v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// What a refused value is told with: `where` names the option, variable or key.
inline std::string CommandValueError(std::string_view where, std::string_view text) {
    return std::string(where) + " must be a number from 0 to 65535, in hex as 0x55AA or in " +
           "decimal, not \"" + std::string(text) + "\"";
}

}  // namespace kv52::regs
