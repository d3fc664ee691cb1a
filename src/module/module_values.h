// The module's values by the names the tool gives them (kv52ctl, profiles), over the shared
// register map: where each lives, how a typed value becomes a register word (with the window's
// ranges) and how a word is shown (as the window shows it).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/catalog.h"
#include "module/register_map.h"

namespace kv52 {

// A value of the catalog as kv52ctl and profiles name it: the catalog's row plus kv52ctl's own
// English wording of what VALUE may be.
struct ValueDef {
    std::string_view name;
    bool perChannel;
    bool writable;
    const catalog::Value* value;  // the catalog's row
    std::uint16_t reg;            // module-wide values: the register; per channel: CH1's
    std::string help;             // what VALUE may be, for --help and errors
};

// Every named value of the catalog, in its order.
const std::vector<ValueDef>& AllValues();
const ValueDef* FindValue(std::string_view name);

// Register of a value; channelIndex 0..31 for per-channel values, ignored otherwise.
std::uint16_t RegisterOf(const ValueDef& v, int channelIndex);

// One frame writing every channel, where the window has a button for it (type, enable, K,
// and B over its first run CH1..CH16): start register and count.
struct AllChannelWrite {
    std::uint16_t start;
    int count;
};
std::optional<AllChannelWrite> AllChannelWriteOf(const ValueDef& v);

// Contiguous register blocks holding a per-channel value for all 32 channels, in channel
// order (B has two).
using Block = catalog::Block;
std::vector<Block> ChannelBlocks(const ValueDef& v);

struct Encoded {
    enum Status { Ok, NotANumber, OutOfRange } status = Ok;
    std::uint16_t word = 0;
    std::string message;  // for NotANumber / OutOfRange
};
// A typed VALUE as the register word the module takes, checked against the window's ranges.
Encoded EncodeValue(const ValueDef& v, std::string_view text);

// Why a word the module takes would leave it out of the tools' reach, or empty: stop bits 1.5
// are in the module's list, but no port of ours opens a line at 1.5 stop bits, so a module set
// to it answers again only after its communication reset (within 2 s after power-up).
std::string UnreachableReason(const ValueDef& v, std::uint16_t word);

// A register word as kv52ctl shows it (the catalog's one rule in kv52ctl's wording): 25.3,
// error, PT100, on, 9600, NONE, 1.0, unknown(7) for a code outside a list ...
std::string ShowValue(const ValueDef& v, std::uint16_t word);
// The same for a profile file: a number where the value is numeric, else a quoted string
// ("error" for the sensor-error mark in a snapshot).
nlohmann::ordered_json JsonValue(const ValueDef& v, std::uint16_t word);
// Why a word stands for no value ("sensor error" for the sensor-error mark), or empty.
std::string NoValueReason(const ValueDef& v, std::uint16_t word);

// A JSON string: quotes, backslashes and control characters (as \u00XX) escaped, all other
// bytes as they are.
std::string JsonString(std::string_view s);

}  // namespace kv52
