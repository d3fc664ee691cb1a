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

#include "module/register_map.h"

namespace kv52 {

enum class Shown { TempTenths, Tenths, Unsigned, Type, Enable, Baud, Parity, Stop };

struct ValueDef {
    std::string_view name;
    bool perChannel;
    bool writable;
    Shown shown;
    regs::ChannelValue channel;  // per-channel values
    std::uint16_t reg;           // module-wide values
    std::string_view help;       // what VALUE may be, for --help and errors
};

const std::vector<ValueDef>& AllValues();
const ValueDef* FindValue(std::string_view name);

// Register of a value; channelIndex 0..31 for per-channel values, ignored otherwise.
std::uint16_t RegisterOf(const ValueDef& v, int channelIndex);

// One frame writing every channel, where the module has one: start register and count.
struct AllChannelWrite {
    std::uint16_t start;
    int count;  // 32, or 16 for B (CH1..CH16 only)
};
std::optional<AllChannelWrite> AllChannelWriteOf(const ValueDef& v);

// Contiguous register blocks holding a per-channel value for all 32 channels, in channel
// order (B has two).
struct Block {
    std::uint16_t start;
    std::uint16_t count;
};
std::vector<Block> ChannelBlocks(const ValueDef& v);

struct Encoded {
    enum Status { Ok, NotANumber, OutOfRange } status = Ok;
    std::uint16_t word = 0;
    std::string message;  // for NotANumber / OutOfRange
};
// A typed VALUE as the register word the module takes, checked against the window's ranges.
Encoded EncodeValue(const ValueDef& v, std::string_view text);

// A register word as the window shows it: 25.3, 错误, PT100, on, 9600, NONE, 1.0 ...
std::string ShowValue(const ValueDef& v, std::uint16_t word);
// The same for JSON: a number where the value is numeric, else a quoted string ("error" for
// the sensor-error mark).
nlohmann::ordered_json JsonValue(const ValueDef& v, std::uint16_t word);

// A JSON string: quotes, backslashes and control characters (as \u00XX) escaped, all other
// bytes as they are.
std::string JsonString(std::string_view s);

}  // namespace kv52
