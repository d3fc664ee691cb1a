#include "mainform/command_text.h"

#include <vector>

#include "codec/codec.h"
#include "rtu/rtu.h"

// The texts are the hex dumps of the core's request frames (without the CRC), so the window
// puts on the line exactly what every other program of the tool sends.
namespace kv52 {

std::string readOneRegisterText(std::uint8_t station, std::uint16_t reg) {
    return codec::GetHEXString(rtu::ReadHoldingRequest(station, reg, 1));
}

std::string writeOneRegisterText(std::uint8_t station, std::uint16_t reg, std::uint16_t value) {
    return codec::GetHEXString(rtu::WriteSingleRequest(station, reg, value));
}

std::string writeSameRegistersText(std::uint8_t station, std::uint16_t first, int count,
                                   std::uint16_t value) {
    const std::vector<std::uint16_t> values(static_cast<std::size_t>(count), value);
    return codec::GetHEXString(rtu::WriteMultipleRequest(station, first, values));
}

}  // namespace kv52
