// The module-wide block (station, rate, module temperature, ID, stop bits, parity) as one read
// gives it, each field at its register's place in the catalog; the line a module's list indices
// stand for; and what the communication reset sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module/register_map.h"
#include "wire/line_settings.h"

namespace kv52::regs {

// The place of a module-wide register in the block.
constexpr std::size_t BlockIndex(std::uint16_t reg) {
    return static_cast<std::size_t>(reg - kModuleBlockStart);
}

struct ModuleBlock {
    std::uint16_t station = 0;
    std::uint16_t baudIndex = 0;
    std::int16_t moduleTemp = 0;  // tenths of a degree, kSensorError for a sensor error
    std::uint16_t randomId = 0;
    std::uint16_t stopIndex = 0;
    std::uint16_t parityIndex = 0;
    bool operator==(const ModuleBlock&) const = default;
};

// The block from the words of one read of kModuleBlockCount registers from kModuleBlockStart;
// nullopt for any other count.
std::optional<ModuleBlock> ModuleBlockOf(const std::vector<std::uint16_t>& words);

// The module's list indices for a line's rate (0 when the list has no such rate), stop bits
// (1, 1.5 or 2) and parity, and the line they stand for.
std::uint16_t BaudIndexOfLine(const LineSettings& line);
std::uint16_t StopIndexOfLine(const LineSettings& line);
std::uint16_t ParityIndexOfLine(const LineSettings& line);
LineSettings LineOfIndices(int baudIndex, int stopIndex, int parityIndex);
// The line settings a block holds.
LineSettings LineOf(const ModuleBlock& block);

// What the communication reset sets: station 1 at 9600 8N1 (the module's first list entries
// for stop bits and parity).
inline constexpr int kResetStation = kStationMin;
inline constexpr LineSettings kResetLine{9600, Parity::None, 1};
// "1, 9600 8N1", as the tools write it.
std::string ResetTargetText();

}  // namespace kv52::regs
