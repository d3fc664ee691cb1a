/*
 * Spells Modbus request frames as hex text, station first and without the CRC. Each builder joins
 * byte tokens, with Word splitting the 16-bit fields.
 */
#include "device/command_text.h"

#include "device/register_map.h"

namespace kv52 {

namespace {

// The two bytes of a register number or value, high byte first: " 01 F4".
std::string Word(std::uint16_t v) {
    return " " + regs::Tok(v >> 8) + " " + regs::Tok(v & 0xFF);
}

}  // namespace

std::string readOneRegisterText(std::uint8_t station, std::uint16_t reg) {
    return regs::Tok(station) + " 03" + Word(reg) + Word(1);
}

std::string writeOneRegisterText(std::uint8_t station, std::uint16_t reg, std::uint16_t value) {
    return regs::Tok(station) + " 06" + Word(reg) + Word(value);
}

std::string writeSameRegistersText(std::uint8_t station, std::uint16_t first, int count,
                                   std::uint16_t value) {
    // The register count's high byte is fixed at 00 and the byte count is a single byte, so count
    // must not exceed 127; 32 registers give 00 20 40.
    std::string text = regs::Tok(station) + " 10" + Word(first) + " 00 " + regs::Tok(count) + " " +
                       regs::Tok(count * 2);
    const std::string word = Word(value);
    for (int n = 0; n < count; ++n) text += word;
    return text;
}

}  // namespace kv52
