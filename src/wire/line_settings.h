// The settings of a serial line as the module and its masters run it: rate, parity and stop
// bits (always 8 data bits). Plain data; the timing that follows from them is in wire/line.h.
#pragma once

namespace kv52 {

enum class Parity { None = 0, Odd = 1, Even = 2 };

// The module also knows 1.5 stop bits; kv52ctl and the window set 1 or 2.
inline constexpr int kStopBitsOneAndHalf = 3;

struct LineSettings {
    long baud = 9600;
    Parity parity = Parity::None;
    int stopBits = 1;  // 1, 2 or kStopBitsOneAndHalf

    bool operator==(const LineSettings&) const = default;
};

}  // namespace kv52
