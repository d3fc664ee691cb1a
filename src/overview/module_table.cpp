#include "overview/module_table.h"

#include <cmath>
#include <cstdio>

#include "module/ui_text.h"

namespace kv52::overview {

namespace {

using regs::ChannelValue;

constexpr ChannelValue kColumnValue[kColumns] = {
    ChannelValue::Temp,   ChannelValue::Resistance, ChannelValue::Type, ChannelValue::Enable,
    ChannelValue::Offset, ChannelValue::K,          ChannelValue::B};
constexpr Kind kColumnKind[kColumns] = {Kind::Temp,   Kind::Unsigned, Kind::Type,    Kind::Enable,
                                        Kind::Tenths, Kind::Unsigned, Kind::Unsigned};

template <std::size_t N>
std::vector<std::string> Entries(const std::array<std::string_view, N>& a) {
    return {a.begin(), a.end()};
}

int Signed(std::uint16_t w) {
    return regs::ToSigned16(w >> 8, w & 0xFF);
}

std::string Unknown(std::uint16_t w) {
    return "? (" + std::to_string(w) + ")";
}

std::string Refused(const Item& item, std::string_view range) {
    return item.caption + KV52_TR_NOOP(" 无效：请输入 ") + std::string(range) +
           KV52_TR_NOOP(" 之间的数值");
}

std::string RefusedEntry(const Item& item) {
    std::string list;
    for (const auto& e : ListEntries(item.kind)) {
        if (e == KV52_TR_NOOP("不支持") || e == "43000") continue;
        list += (list.empty() ? "" : ", ") + e;
    }
    return item.caption + KV52_TR_NOOP(" 无效：请从 ") + list + KV52_TR_NOOP(" 中选择");
}

}  // namespace

Item ChannelItem(int channel, Column column) {
    const auto c = static_cast<std::size_t>(column);
    const bool writable = column != Column::Temp && column != Column::Resistance;
    return {regs::ChannelRegister(kColumnValue[c], channel), kColumnKind[c],
            "CH" + std::to_string(channel + 1) + " " + std::string(kColumnCaptions[c]), writable,
            false};
}

Item ModuleItem(ModuleValue value) {
    const std::string caption(kModuleCaptions[static_cast<std::size_t>(value)]);
    switch (value) {
        case ModuleValue::Station:
            return {regs::kStation, Kind::Station, caption, true, true};
        case ModuleValue::Baud:
            return {regs::kBaudIndex, Kind::Baud, caption, true, true};
        case ModuleValue::Parity:
            return {regs::kParityIndex, Kind::Parity, caption, true, true};
        case ModuleValue::Stop:
            return {regs::kStopIndex, Kind::Stop, caption, true, true};
        case ModuleValue::Id:
            return {regs::kRandomId, Kind::Unsigned, caption, false, false};
        case ModuleValue::ModuleTemp:
            return {regs::kModuleTemp, Kind::Temp, caption, false, false};
    }
    return {};
}

std::string ShowWord(Kind kind, std::uint16_t word) {
    switch (kind) {
        case Kind::Temp: {
            const auto c = Celsius(word);
            if (!c) return KV52_TR_NOOP("错误");
            char buf[16];
            std::snprintf(buf, sizeof buf, "%.1f", *c);
            return buf;
        }
        case Kind::Tenths:
            return regs::FormatTenths(Signed(word));
        case Kind::Unsigned:
        case Kind::Station:
            return std::to_string(word);
        case Kind::Type: {
            int entry = -1;
            regs::type_to_ListIndex(word, entry);
            return entry < 0 ? Unknown(word)
                             : std::string(regs::kTypeEntries[static_cast<std::size_t>(entry)]);
        }
        case Kind::Enable:
            return word < regs::kEnableEntries.size() ? std::string(regs::kEnableEntries[word])
                                                      : Unknown(word);
        case Kind::Baud:
            return word < regs::kBtEntries.size() ? std::string(regs::kBtEntries[word])
                                                  : Unknown(word);
        case Kind::Parity:
            return word < regs::kParityEntries.size() ? std::string(regs::kParityEntries[word])
                                                      : Unknown(word);
        case Kind::Stop:
            return word < regs::kStopEntries.size() ? std::string(regs::kStopEntries[word])
                                                    : Unknown(word);
    }
    return Unknown(word);
}

std::vector<std::string> ListEntries(Kind kind) {
    switch (kind) {
        case Kind::Type:
            return Entries(regs::kTypeEntries);
        case Kind::Enable:
            return Entries(regs::kEnableEntries);
        case Kind::Baud:
            return Entries(regs::kBtEntries);
        case Kind::Parity:
            return Entries(regs::kParityEntries);
        case Kind::Stop:
            return Entries(regs::kStopEntries);
        default:
            return {};
    }
}

Parsed ParseText(const Item& item, std::string_view text) {
    Parsed p;
    if (!item.writable) {
        p.message = item.caption + KV52_TR_NOOP(" 只能读取");
        return p;
    }
    const auto number = regs::ParseDecimal(text);
    switch (item.kind) {
        case Kind::Tenths:
            p.word = number ? regs::EncodeOffset(*number) : std::nullopt;
            if (!p.word) p.message = Refused(item, regs::kOffsetRangeText);
            return p;
        case Kind::Unsigned:
            p.word = number ? regs::EncodeWord(*number) : std::nullopt;
            if (!p.word) p.message = Refused(item, regs::kWordRangeText);
            return p;
        case Kind::Station:
            p.word = number ? regs::EncodeStationRegister(*number) : std::nullopt;
            if (!p.word) p.message = Refused(item, regs::kStationRegisterRangeText);
            return p;
        case Kind::Type:
        case Kind::Enable:
        case Kind::Baud:
        case Kind::Parity:
        case Kind::Stop: {
            const auto entries = ListEntries(item.kind);
            int index = -1;
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (entries[i] == text) index = static_cast<int>(i);
            if (item.kind == Kind::Baud) {
                // The main window's list never keeps 43000 and cannot pick "不支持".
                if (index >= 0 && regs::BtIndexToRate(index) == 0) index = -1;
                if (index >= 0) index = regs::GuardBtIndex(index);
            }
            if (item.kind == Kind::Type && index >= 0) {
                int code = 0;
                regs::ListIndex_to_type(index, code);
                index = code;
            }
            if (index < 0) {
                p.message = RefusedEntry(item);
                return p;
            }
            p.word = static_cast<std::uint16_t>(index);
            return p;
        }
        case Kind::Temp:
            break;
    }
    p.message = item.caption + KV52_TR_NOOP(" 只能读取");
    return p;
}

std::optional<double> Celsius(std::uint16_t word) {
    const int s = Signed(word);
    if (s == regs::kSensorError) return std::nullopt;
    return s / 10.0;
}

std::vector<BlockRead> ReadAllPlan() {
    constexpr auto kAll = static_cast<std::uint16_t>(kChannels);
    constexpr auto kHalf = static_cast<std::uint16_t>(kChannels / 2);
    return {
        {regs::kStation, static_cast<std::uint16_t>(regs::kParityIndex - regs::kStation + 1)},
        TemperatureBlock(),
        {regs::kTypeBase, kAll},
        {regs::kOffsetBase, kAll},
        {regs::kEnableBase, kAll},
        {regs::kBLowBase, kHalf},
        {regs::kKBase, kAll},
        {regs::ChannelRegister(regs::ChannelValue::B, kChannels / 2), kHalf},
        {regs::kResistanceBase, kAll},
    };
}

BlockRead TemperatureBlock() {
    return {regs::kTempBase, static_cast<std::uint16_t>(kChannels)};
}

}  // namespace kv52::overview
