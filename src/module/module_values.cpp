#include "module/module_values.h"

#include <algorithm>
#include <cctype>

#include "codec/codec.h"
#include "module/ui_text.h"

namespace kv52 {

namespace {

using regs::ChannelValue;

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Index of `text` among `entries` (case-insensitive), or -1.
template <std::size_t N>
int EntryIndex(const std::array<std::string_view, N>& entries, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (Lower(entries[i]) == Lower(text)) return static_cast<int>(i);
    return -1;
}

Encoded Fail(Encoded::Status s, std::string message) {
    Encoded e;
    e.status = s;
    e.message = std::move(message);
    return e;
}

Encoded Word(std::uint16_t w) {
    Encoded e;
    e.word = w;
    return e;
}

std::string Unknown(std::uint16_t word) {
    return "unknown(" + std::to_string(word) + ")";
}

}  // namespace

const std::vector<ValueDef>& AllValues() {
    static const std::vector<ValueDef> values = {
        {"temp", true, false, Shown::TempTenths, ChannelValue::Temp, 0,
         KV52_NO_TR("live temperature in °C (read only)")},
        {"offset", true, true, Shown::Tenths, ChannelValue::Offset, 0,
         KV52_NO_TR("°C, -3276.8 ~ 3276.7")},
        {"k", true, true, Shown::Unsigned, ChannelValue::K, 0, "-32768 ~ 65535"},
        {"b", true, true, Shown::Unsigned, ChannelValue::B, 0, "-32768 ~ 65535"},
        {"resistance", true, false, Shown::Unsigned, ChannelValue::Resistance, 0,
         "ohm (read only)"},
        {"type", true, true, Shown::Type, ChannelValue::Type, 0, "PT100, PT1000, RES or NTC"},
        {"enable", true, true, Shown::Enable, ChannelValue::Enable, 0, "on or off"},
        {"station", false, true, Shown::Unsigned, ChannelValue::Temp, regs::kStation,
         regs::kModuleStationRangeText},
        {"baud", false, true, Shown::Baud, ChannelValue::Temp, regs::kBaudIndex,
         "1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600 or 115200"},
        {"parity", false, true, Shown::Parity, ChannelValue::Temp, regs::kParityIndex,
         "none, odd or even"},
        {"stop", false, true, Shown::Stop, ChannelValue::Temp, regs::kStopIndex, "1, 1.5 or 2"},
        {"id", false, false, Shown::Unsigned, ChannelValue::Temp, regs::kRandomId,
         "random ID (read only)"},
        {"module-temp", false, false, Shown::TempTenths, ChannelValue::Temp, regs::kModuleTemp,
         KV52_NO_TR("module temperature in °C (read only)")},
    };
    return values;
}

const ValueDef* FindValue(std::string_view name) {
    for (const auto& v : AllValues())
        if (v.name == Lower(name)) return &v;
    return nullptr;
}

std::uint16_t RegisterOf(const ValueDef& v, int channelIndex) {
    return v.perChannel ? regs::ChannelRegister(v.channel, channelIndex) : v.reg;
}

std::optional<AllChannelWrite> AllChannelWriteOf(const ValueDef& v) {
    if (!v.perChannel || !v.writable) return std::nullopt;
    switch (v.channel) {
        case ChannelValue::Type:
            return AllChannelWrite{regs::kTypeBase, regs::kChannels};
        case ChannelValue::Enable:
            return AllChannelWrite{regs::kEnableBase, regs::kChannels};
        case ChannelValue::K:
            return AllChannelWrite{regs::kKBase, regs::kChannels};
        case ChannelValue::B:
            return AllChannelWrite{regs::kBLowBase, 16};
        default:
            return std::nullopt;
    }
}

std::vector<Block> ChannelBlocks(const ValueDef& v) {
    if (v.channel == ChannelValue::B) return {{regs::kBLowBase, 16}, {regs::kBHighBase, 16}};
    return {{regs::ChannelRegister(v.channel, 0), static_cast<std::uint16_t>(regs::kChannels)}};
}

Encoded EncodeValue(const ValueDef& v, std::string_view rawText) {
    const std::string_view text = codec::TrimBlanks(rawText);
    const std::string what = std::string(v.name) + " must be " + std::string(v.help) + ", not \"" +
                             std::string(rawText) + "\"";
    const auto number = [&]() { return regs::ParseDecimal(text); };
    switch (v.shown) {
        case Shown::Tenths: {
            const auto d = number();
            if (!d) return Fail(Encoded::NotANumber, what);
            const auto w = regs::EncodeOffset(*d);
            return w ? Word(*w) : Fail(Encoded::OutOfRange, what);
        }
        case Shown::Unsigned: {
            const auto d = number();
            if (!d) return Fail(Encoded::NotANumber, what);
            if (v.reg == regs::kStation) {
                // A module holds a station from 1 to 247; anything else could only be reached
                // by broadcast afterwards, and the module refuses it anyway.
                const double s = regs::RoundHalfEven(*d);
                return s >= regs::kStationMin && s <= regs::kStationMax
                           ? Word(static_cast<std::uint16_t>(s))
                           : Fail(Encoded::OutOfRange, what);
            }
            const auto w = regs::EncodeWord(*d);
            return w ? Word(*w) : Fail(Encoded::OutOfRange, what);
        }
        case Shown::Type: {
            const int entry = EntryIndex(regs::kTypeEntries, text);
            if (entry < 0) return Fail(Encoded::OutOfRange, what);
            int code = 0;
            regs::ListIndex_to_type(entry, code);
            return Word(static_cast<std::uint16_t>(code));
        }
        case Shown::Enable: {
            const std::string t = Lower(text);
            if (t == "on" || t == "1" || t == regs::kEnableEntries[1]) return Word(1);
            if (t == "off" || t == "0" || t == regs::kEnableEntries[0]) return Word(0);
            return Fail(Encoded::OutOfRange, what);
        }
        case Shown::Baud: {
            const auto d = number();
            if (!d) return Fail(Encoded::NotANumber, what);
            if (*d < 0 || *d > 1e7 || *d != static_cast<int>(*d))
                return Fail(Encoded::OutOfRange, what);
            const int index = regs::BtRateToIndex(static_cast<int>(*d));
            // The window's list never sends entry 8 (43000).
            if (index < 0 || regs::GuardBtIndex(index) != index)
                return Fail(Encoded::OutOfRange, what);
            return Word(static_cast<std::uint16_t>(index));
        }
        case Shown::Parity: {
            const int entry = EntryIndex(regs::kParityEntries, text);
            return entry < 0 ? Fail(Encoded::OutOfRange, what)
                             : Word(static_cast<std::uint16_t>(entry));
        }
        case Shown::Stop: {
            const auto d = number();
            if (!d) return Fail(Encoded::NotANumber, what);
            if (*d == 1.0) return Word(0);
            if (*d == 1.5) return Word(1);
            if (*d == 2.0) return Word(2);
            return Fail(Encoded::OutOfRange, what);
        }
        case Shown::TempTenths:
            break;
    }
    return Fail(Encoded::OutOfRange, std::string(v.name) + " cannot be written");
}

std::string ShowValue(const ValueDef& v, std::uint16_t word) {
    const int s = regs::ToSigned16(word >> 8, word & 0xFF);
    switch (v.shown) {
        case Shown::TempTenths:
            return s == regs::kSensorError ? KV52_TR_NOOP("错误") : regs::FormatTenths(s);
        case Shown::Tenths:
            return regs::FormatTenths(s);
        case Shown::Unsigned:
            return std::to_string(word);
        case Shown::Type: {
            int entry = -1;
            regs::type_to_ListIndex(word, entry);
            return entry < 0 ? Unknown(word)
                             : std::string(regs::kTypeEntries[static_cast<std::size_t>(entry)]);
        }
        case Shown::Enable:
            return word == 1 ? "on" : word == 0 ? "off" : Unknown(word);
        case Shown::Baud: {
            if (word >= regs::kBtEntries.size()) return Unknown(word);
            return std::string(regs::kBtEntries[word]);
        }
        case Shown::Parity:
            return word < regs::kParityEntries.size() ? std::string(regs::kParityEntries[word])
                                                      : Unknown(word);
        case Shown::Stop:
            return word < regs::kStopEntries.size() ? std::string(regs::kStopEntries[word])
                                                    : Unknown(word);
    }
    return Unknown(word);
}

std::string JsonString(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

nlohmann::ordered_json JsonValue(const ValueDef& v, std::uint16_t word) {
    using Json = nlohmann::ordered_json;
    const int s = regs::ToSigned16(word >> 8, word & 0xFF);
    // Tenths as the shown text has them: 25.3, whole values without a point.
    const auto tenths = [](int t) { return t % 10 == 0 ? Json(t / 10) : Json(t / 10.0); };
    switch (v.shown) {
        case Shown::TempTenths:
            return s == regs::kSensorError ? Json("error") : tenths(s);
        case Shown::Tenths:
            return tenths(s);
        case Shown::Unsigned:
            return word;
        case Shown::Baud: {
            const int rate = regs::BtIndexToRate(word);
            return rate > 0 ? Json(rate) : Json(ShowValue(v, word));
        }
        default:
            return ShowValue(v, word);
    }
}

}  // namespace kv52
