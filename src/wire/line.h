// Time on the wire: the one place that knows how long characters, frames and the silence
// between frames last at a line's settings, and how a line is written ("9600 8N1").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/line_settings.h"

namespace kv52 {

// The longest frame on a Modbus RTU line: station, function, 252 data bytes, CRC (a 0x10 write
// of 123 registers is 255 bytes).
inline constexpr std::size_t kMaxFrameBytes = 256;

// Above this rate the 3.5-character silence is a fixed time.
inline constexpr long kFixedGapAboveBaud = 19200;
inline constexpr double kFixedGapMs = 1.75;

// Bit times of one character (start bit, 8 data bits, parity bit, stop bits) in half bits, so
// that 1.5 stop bits is exact: 20 to 24.
int HalfBitsPerChar(const LineSettings& line);
// The same in bits: 10 to 12.
double BitsPerChar(const LineSettings& line);

// Time `bytes` characters take on the wire, in ms. A rate below 1 bit/s counts as 1.
double WireMs(std::size_t bytes, const LineSettings& line);
// The same in whole microseconds, rounded up.
std::uint64_t WireUs(std::size_t bytes, const LineSettings& line);

// The silence of 3.5 characters that ends a frame, which is also the module's turnaround
// before it answers: 1.75 ms above 19200 bit/s.
double FrameGapMs(const LineSettings& line);
// The same in whole microseconds, rounded up.
std::uint64_t FrameGapUs(const LineSettings& line);

// "9600 8N1", "19200 8E2", "4800 8O1.5".
std::string LineText(const LineSettings& line);

}  // namespace kv52
