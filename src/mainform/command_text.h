// The command texts the window sends, one builder per request shape, as hex bytes separated by
// spaces and without the CRC (SendCommandText frames them): station, function, then the data.
#pragma once

#include <cstdint>
#include <string>

namespace kv52 {

// 0x03, one register: "01 03 00 28 00 01".
std::string readOneRegisterText(std::uint8_t station, std::uint16_t reg);
// 0x06: "01 06 01 F4 FF F1".
std::string writeOneRegisterText(std::uint8_t station, std::uint16_t reg, std::uint16_t value);
// 0x10, the same value to `count` registers from `first`: "01 10 00 DC 00 20 40 00 1F ...".
std::string writeSameRegistersText(std::uint8_t station, std::uint16_t first, int count,
                                   std::uint16_t value);

}  // namespace kv52
