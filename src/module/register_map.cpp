#include "module/register_map.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/codec.h"

namespace kv52::regs {

std::uint16_t ChannelRegister(ChannelValue v, int i) {
    switch (v) {
        case ChannelValue::Temp: return static_cast<std::uint16_t>(kTempBase + i);
        case ChannelValue::Offset: return static_cast<std::uint16_t>(kOffsetBase + i);
        case ChannelValue::K: return static_cast<std::uint16_t>(kKBase + i);
        case ChannelValue::B:
            return static_cast<std::uint16_t>(i <= 15 ? kBLowBase + i : kBHighBase + (i - 16));
        case ChannelValue::Resistance: return static_cast<std::uint16_t>(kResistanceBase + i);
        case ChannelValue::Type: return static_cast<std::uint16_t>(kTypeBase + i);
        case ChannelValue::Enable: return static_cast<std::uint16_t>(kEnableBase + i);
    }
    return 0;
}

int BtIndexToRate(int index) {
    if (index < 2 || index >= static_cast<int>(kBtEntries.size())) return 0;
    return std::atoi(std::string(kBtEntries[static_cast<std::size_t>(index)]).c_str());
}

int BtRateToIndex(int rate) {
    for (int i = 2; i < static_cast<int>(kBtEntries.size()); ++i) {
        if (BtIndexToRate(i) == rate) return i;
    }
    return -1;
}

void ListIndex_to_type(int intype, int& outData) {
    if (intype < 0 || intype >= static_cast<int>(kTypeCodes.size())) return;
    outData = static_cast<int>(kTypeCodes[static_cast<std::size_t>(intype)]);
}

void type_to_ListIndex(int intype, int& outData) {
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

double RoundHalfEven(double v) { return std::nearbyint(v); }  // default FE_TONEAREST

std::string Tok(long long n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned>(static_cast<unsigned long long>(n) & 0xFFu);
    return std::string{kDigits[b >> 4], kDigits[b & 0x0F]};
}

std::string FormatTenths(int tenths) {
    const bool negative = tenths < 0;
    const long long mag = std::llabs(static_cast<long long>(tenths));
    std::string out = negative ? "-" : "";
    out += std::to_string(mag / 10);
    if (mag % 10 != 0) {
        out += '.';
        out += static_cast<char>('0' + mag % 10);
    }
    return out;
}

std::optional<double> ParseDecimal(std::string_view text) {
    text = codec::TrimBlanks(text);
    if (text.empty() || text.size() > 64) return std::nullopt;
    // Plain decimal only: optional sign, digits, optional point and digits. No exponents,
    // no hex, no "inf"/"nan".
    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-') ++i;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') { ++i; digits = true; }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') { ++i; digits = true; }
    }
    if (!digits || i != text.size()) return std::nullopt;
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

namespace {
std::optional<long long> RoundedIn(double v, long long lo, long long hi) {
    const double r = RoundHalfEven(v);
    if (!(r >= static_cast<double>(lo) && r <= static_cast<double>(hi))) return std::nullopt;
    return static_cast<long long>(r);
}
}  // namespace

std::optional<std::uint16_t> EncodeOffset(double value) {
    const auto r = RoundedIn(value * 10.0, -32768, 32767);
    if (!r) return std::nullopt;
    return static_cast<std::uint16_t>(*r & 0xFFFF);
}

std::optional<std::uint16_t> EncodeWord(double value) {
    const auto r = RoundedIn(value, -32768, 65535);
    if (!r) return std::nullopt;
    return static_cast<std::uint16_t>(*r & 0xFFFF);
}

std::optional<std::uint16_t> EncodeStationRegister(double value) {
    const auto r = RoundedIn(value, 0, 65535);
    if (!r) return std::nullopt;
    return static_cast<std::uint16_t>(*r);
}

std::optional<std::uint8_t> EncodeStationToken(double value) {
    const auto r = RoundedIn(value, 0, 255);
    if (!r) return std::nullopt;
    return static_cast<std::uint8_t>(*r);
}

}  // namespace kv52::regs
