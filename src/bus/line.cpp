/*
 * Packs parity, eight data bits and stop bits into one sio mode; any stop count but 2 gives
 * STOP_1.
 */
#include "bus/line.h"

#include "serial/sio.h"

namespace kv52::bus {

int LineMode(const LineSettings& line) {
    const int parity = line.parity == Parity::Odd    ? P_ODD
                       : line.parity == Parity::Even ? P_EVEN
                                                     : P_NONE;
    return parity | BIT_8 | (line.stopBits == 2 ? STOP_2 : STOP_1);
}

}  // namespace kv52::bus
