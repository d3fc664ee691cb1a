/*
 * Turns a line's rate, parity and stop bits into durations. The character length is counted in
 * half bits and multiplied up, in floating point for milliseconds and in integers for
 * microseconds. The frame gap above the fixed-gap rate skips that arithmetic.
 */
#include "wire/line.h"

#include <algorithm>

namespace kv52 {

namespace {

// At least 1, because the rate is a divisor: zero would divide by zero and a negative rate would
// wrap to a huge unsigned value.
std::uint64_t Rate(const LineSettings& line) {
    return static_cast<std::uint64_t>(std::max(1L, line.baud));
}

int StopHalfBits(const LineSettings& line) {
    return line.stopBits == 2 ? 4 : line.stopBits == kStopBitsOneAndHalf ? 3 : 2;
}

}  // namespace

int HalfBitsPerChar(const LineSettings& line) {
    return 2 * (1 + 8) + (line.parity == Parity::None ? 0 : 2) + StopHalfBits(line);
}

double BitsPerChar(const LineSettings& line) {
    return HalfBitsPerChar(line) / 2.0;
}

double WireMs(std::size_t bytes, const LineSettings& line) {
    return static_cast<double>(bytes) * BitsPerChar(line) * 1000.0 /
           static_cast<double>(Rate(line));
}

std::uint64_t WireUs(std::size_t bytes, const LineSettings& line) {
    const std::uint64_t halfBits = static_cast<std::uint64_t>(HalfBitsPerChar(line)) * bytes;
    const std::uint64_t halfBitsPerSecond = 2 * Rate(line);
    // Adding the divisor less one rounds up: 8 bytes at 9600 8N1 are 160 half bits, 8333.3 us, so
    // 8334.
    return (halfBits * 1'000'000 + halfBitsPerSecond - 1) / halfBitsPerSecond;
}

double FrameGapMs(const LineSettings& line) {
    return line.baud > kFixedGapAboveBaud
               ? kFixedGapMs
               : 3.5 * BitsPerChar(line) * 1000.0 / static_cast<double>(Rate(line));
}

std::uint64_t FrameGapUs(const LineSettings& line) {
    if (line.baud > kFixedGapAboveBaud) return static_cast<std::uint64_t>(kFixedGapMs * 1000);
    // 3.5 characters: 7 half characters of HalfBitsPerChar half bits each.
    const std::uint64_t quarterBits = 7 * static_cast<std::uint64_t>(HalfBitsPerChar(line));
    // Half characters times half bits are quarter bits: 9600 8N1 gives 7 * 20 = 140 over 38400 a
    // second, so 3646 us.
    const std::uint64_t quarterBitsPerSecond = 4 * Rate(line);
    return (quarterBits * 1'000'000 + quarterBitsPerSecond - 1) / quarterBitsPerSecond;
}

std::string LineText(const LineSettings& line) {
    const char parity = line.parity == Parity::Odd ? 'O' : line.parity == Parity::Even ? 'E' : 'N';
    const char* stop = line.stopBits == 2                     ? "2"
                       : line.stopBits == kStopBitsOneAndHalf ? "1.5"
                                                              : "1";
    return std::to_string(line.baud) + " 8" + parity + stop;
}

}  // namespace kv52
