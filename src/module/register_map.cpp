/*
 * Turns the window's values and list entries into registers and 16-bit words, and back. Most
 * functions delegate to the catalog, so bases, ranges and the baud list have one source; the
 * sensor type conversions search or index kTypeCodes instead. Nothing here keeps state, and the
 * encoders pass on the catalog's nullopt, so callers must test a result before using it.
 */
#include "module/register_map.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/codec.h"

namespace kv52::regs {

catalog::Id IdOf(ChannelValue v) {
    switch (v) {
        case ChannelValue::Temp:
            return catalog::Id::Temp;
        case ChannelValue::Offset:
            return catalog::Id::Offset;
        case ChannelValue::K:
            return catalog::Id::K;
        case ChannelValue::B:
            return catalog::Id::B;
        case ChannelValue::Resistance:
            return catalog::Id::Resistance;
        case ChannelValue::Type:
            return catalog::Id::Type;
        case ChannelValue::Enable:
            return catalog::Id::Enable;
    }
    // Reached only by a value cast from outside the enum, since every enumerator returns above.
    return catalog::Id::Temp;
}

std::uint16_t ChannelRegister(ChannelValue v, int i) {
    return catalog::RegisterOf(catalog::Get(IdOf(v)), i);
}

int BtIndexToRate(int index) {
    return catalog::BaudRateOf(index);
}

int BtRateToIndex(int rate) {
    return catalog::BaudIndexOf(rate);
}

void ListIndex_to_type(int intype, int& outData) {
    if (intype < 0 || intype >= static_cast<int>(kTypeCodes.size())) return;
    outData = static_cast<int>(kTypeCodes[static_cast<std::size_t>(intype)]);
}

void type_to_ListIndex(int intype, int& outData) {
    // Set first, so a code missing from the list yields -1 and not the caller's old value.
    outData = -1;
    for (std::size_t i = 0; i < kTypeCodes.size(); ++i) {
        if (static_cast<int>(kTypeCodes[i]) == intype) outData = static_cast<int>(i);
    }
}

bool IsValidTypeCode(int code) {
    int index = -1;
    type_to_ListIndex(code, index);
    return index >= 0;
}

double RoundHalfEven(double v) {
    return std::nearbyint(v);
}  // default FE_TONEAREST

std::string Tok(long long n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // The unsigned conversion wraps negatives modulo 2^64, so the mask gives the two's-complement
    // low byte: -1 becomes "FF", 300 (0x12C) becomes "2C".
    const auto b = static_cast<unsigned>(static_cast<unsigned long long>(n) & 0xFFu);
    return std::string{kDigits[b >> 4], kDigits[b & 0x0F]};
}

std::string FormatTenths(int tenths) {
    return catalog::FormatTenths(tenths);
}

std::optional<double> ParseDecimal(std::string_view text) {
    return catalog::ParseDecimal(text);
}

std::optional<std::uint16_t> EncodeOffset(double value) {
    return catalog::EncodeNumber(catalog::Get(catalog::Id::Offset).range, value);
}

std::optional<std::uint16_t> EncodeWord(double value) {
    // K's range serves B as well, so a change to it in the catalog moves the limits of both.
    return catalog::EncodeNumber(catalog::Get(catalog::Id::K).range, value);
}

std::optional<std::uint16_t> EncodeStationRegister(double value) {
    return catalog::EncodeNumber(kStationRegisterRange, value);
}

std::optional<std::uint8_t> EncodeStationToken(double value) {
    const auto w = catalog::EncodeNumber(kSlaveRange, value);
    if (!w) return std::nullopt;
    // kSlaveRange ends at 255, so the narrowing drops no bits.
    return static_cast<std::uint8_t>(*w);
}

}  // namespace kv52::regs
