#include "bus/line.h"

#include <algorithm>

#include "serial/sio.h"

namespace kv52::bus {

int LineMode(const LineSettings& line) {
    const int parity = line.parity == Parity::Odd    ? P_ODD
                       : line.parity == Parity::Even ? P_EVEN
                                                     : P_NONE;
    return parity | BIT_8 | (line.stopBits == 2 ? STOP_2 : STOP_1);
}

int BitsPerChar(const LineSettings& line) {
    return 1 + 8 + (line.parity == Parity::None ? 0 : 1) + (line.stopBits == 2 ? 2 : 1);
}

double WireMs(std::size_t bytes, const LineSettings& line) {
    return static_cast<double>(bytes) * BitsPerChar(line) * 1000.0 /
           static_cast<double>(std::max(1L, line.baud));
}

double FrameGapMs(const LineSettings& line) {
    return line.baud > 19200 ? 1.75
                             : 3.5 * BitsPerChar(line) * 1000.0 / static_cast<double>(line.baud);
}

std::string LineText(const LineSettings& line) {
    const char parity = line.parity == Parity::Odd ? 'O' : line.parity == Parity::Even ? 'E' : 'N';
    return std::to_string(line.baud) + " 8" + parity + std::to_string(line.stopBits);
}

}  // namespace kv52::bus
