/*
 * Turns the words of one module-wide read into a ModuleBlock, and converts both ways between a
 * line's settings and the module's list indices for rate, stop bits and parity.
 */
#include "module/module_block.h"

#include <algorithm>

#include "wire/line.h"

namespace kv52::regs {

std::optional<ModuleBlock> ModuleBlockOf(const std::vector<std::uint16_t>& words) {
    // Checked first because the indexing below has no bounds check of its own.
    if (words.size() != kModuleBlockCount) return std::nullopt;
    ModuleBlock b;
    b.station = words[BlockIndex(kStation)];
    b.baudIndex = words[BlockIndex(kBaudIndex)];
    // The word is two's complement: 0xFFF6 becomes -10, that is -1.0 degrees.
    b.moduleTemp = static_cast<std::int16_t>(words[BlockIndex(kModuleTemp)]);
    b.randomId = words[BlockIndex(kRandomId)];
    b.stopIndex = words[BlockIndex(kStopIndex)];
    b.parityIndex = words[BlockIndex(kParityIndex)];
    return b;
}

std::uint16_t BaudIndexOfLine(const LineSettings& line) {
    // A negative result of BtRateToIndex becomes 0 here, as the unsigned cast would wrap it to a
    // large index.
    return static_cast<std::uint16_t>(std::max(0, BtRateToIndex(static_cast<int>(line.baud))));
}

// The stop-bit list: 1.0, 1.5, 2.0.
std::uint16_t StopIndexOfLine(const LineSettings& line) {
    return line.stopBits == 2 ? 2 : line.stopBits == kStopBitsOneAndHalf ? 1 : 0;
}

// The parity list: NONE, ODD, EVEN, as the line's parity counts them.
std::uint16_t ParityIndexOfLine(const LineSettings& line) {
    return static_cast<std::uint16_t>(line.parity);
}

LineSettings LineOfIndices(int baudIndex, int stopIndex, int parityIndex) {
    LineSettings l;
    l.baud = BtIndexToRate(baudIndex);
    // An index outside the list falls back to 1 stop bit here and to no parity below.
    l.stopBits = stopIndex == 1 ? kStopBitsOneAndHalf : stopIndex == 2 ? 2 : 1;
    l.parity = parityIndex == 1 ? Parity::Odd : parityIndex == 2 ? Parity::Even : Parity::None;
    return l;
}

LineSettings LineOf(const ModuleBlock& block) {
    return LineOfIndices(block.baudIndex, block.stopIndex, block.parityIndex);
}

std::string ResetTargetText() {
    return std::to_string(kResetStation) + ", " + LineText(kResetLine);
}

}  // namespace kv52::regs
