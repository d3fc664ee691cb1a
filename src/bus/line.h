// The serial line's settings and their timing on the wire: what the bus needs to switch a line
// and to know how long a frame and the silence after it take.
#pragma once

#include <cstddef>
#include <string>

namespace kv52::bus {

enum class Parity { None = 0, Odd = 1, Even = 2 };

struct LineSettings {
    long baud = 9600;
    Parity parity = Parity::None;
    int stopBits = 1;  // 1 or 2
};

// The serial library's mode: parity | 8 data bits | stop bits.
int LineMode(const LineSettings& line);

// Bit times of one character: start, 8 data bits, parity, stop bits.
int BitsPerChar(const LineSettings& line);
// Milliseconds `bytes` characters take on the wire.
double WireMs(std::size_t bytes, const LineSettings& line);
// The silence that ends a frame: 3.5 characters, 1.75 ms above 19200 bit/s.
double FrameGapMs(const LineSettings& line);
// "9600 8N1", "19200 8E2".
std::string LineText(const LineSettings& line);

}  // namespace kv52::bus
