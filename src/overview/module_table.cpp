/*
 * Ties the overview's columns and module-wide fields to catalog values and converts between
 * register words and text. ChannelItem() and ModuleItem() look a value up by its position and pack
 * register, kind and caption into an Item. ShowWord() needs only the Kind, while ParseText() needs
 * the whole Item for its range and its messages. The read plan is built from the same two lists as
 * the items, so what is shown is also what is read.
 */
#include "overview/module_table.h"

#include "codec/codec.h"
#include "module/ui_text.h"

namespace kv52::overview {

namespace {

using catalog::Id;

// Indexed by the Column enumerator, so the order must match both Column and kColumnCaptions:
// Column::Offset is 4 and picks Id::Offset here.
constexpr Id kColumnValue[kColumns] = {Id::Temp,   Id::Resistance, Id::Type, Id::Enable,
                                       Id::Offset, Id::K,          Id::B};
// Indexed by ModuleValue in the same way; ModuleValue::Id is 4 and picks Id::RandomId.
constexpr Id kModuleValue[kModuleValues] = {Id::Station, Id::Baud,     Id::Parity,
                                            Id::Stop,    Id::RandomId, Id::ModuleTemp};

// The kind of cell a catalog value makes.
Kind KindOf(const catalog::Value& v) {
    using catalog::Encoding;
    switch (v.encoding) {
        case Encoding::TempTenths:
            return Kind::Temp;
        case Encoding::Tenths:
            return Kind::Tenths;
        case Encoding::Station:
            return Kind::Station;
        case Encoding::TypeCode:
            return Kind::Type;
        case Encoding::Enable:
            return Kind::Enable;
        case Encoding::BaudIndex:
            return Kind::Baud;
        case Encoding::Parity:
            return Kind::Parity;
        case Encoding::Stop:
            return Kind::Stop;
        default:
            return Kind::Unsigned;
    }
}

// A catalog value of each kind: the rule of showing and parsing is the encoding's.
const catalog::Value& ValueOf(Kind kind) {
    // Several values can share a kind, so the one returned stands for its encoding and list
    // entries only. Its id and range may belong to another field; range checks go through
    // item.value instead. A new Kind needs a case here, or it falls through to K's rule.
    switch (kind) {
        case Kind::Temp:
            return catalog::Get(Id::Temp);
        case Kind::Tenths:
            return catalog::Get(Id::Offset);
        case Kind::Unsigned:
            return catalog::Get(Id::K);
        case Kind::Station:
            return catalog::Get(Id::Station);
        case Kind::Type:
            return catalog::Get(Id::Type);
        case Kind::Enable:
            return catalog::Get(Id::Enable);
        case Kind::Baud:
            return catalog::Get(Id::Baud);
        case Kind::Parity:
            return catalog::Get(Id::Parity);
        case Kind::Stop:
            return catalog::Get(Id::Stop);
    }
    return catalog::Get(Id::K);
}

// The main window's fields: the station register takes 0 ~ 65535, every other number the
// catalog's range.
catalog::Range RangeOf(const Item& item) {
    return item.kind == Kind::Station ? regs::kStationRegisterRange : item.value->range;
}

std::string Refused(const Item& item) {
    return item.caption + KV52_TR_NOOP(" 无效：请输入 ") + catalog::RangeText(RangeOf(item)) +
           KV52_TR_NOOP(" 之间的数值");
}

std::string RefusedEntry(const Item& item) {
    std::string list;
    for (const auto& e : PickableEntries(item.kind)) list += (list.empty() ? "" : ", ") + e;
    return item.caption + KV52_TR_NOOP(" 无效：请从 ") + list + KV52_TR_NOOP(" 中选择");
}

Item ItemOf(const catalog::Value& v, int channel, std::string caption) {
    // The order follows the fields of Item. The item keeps the address of v, so v has to outlive
    // it.
    return {catalog::RegisterOf(v, channel),
            KindOf(v),
            &v,
            std::move(caption),
            v.writable,
            v.onRestart};
}

}  // namespace

Item ChannelItem(int channel, Column column) {
    // Channels count from 0 here and from 1 in the caption: channel 4 with Column::Offset reads
    // "CH5 偏移值".
    const auto c = static_cast<std::size_t>(column);
    return ItemOf(catalog::Get(kColumnValue[c]), channel,
                  "CH" + std::to_string(channel + 1) + " " + std::string(kColumnCaptions[c]));
}

Item ModuleItem(ModuleValue value) {
    const auto m = static_cast<std::size_t>(value);
    return ItemOf(catalog::Get(kModuleValue[m]), 0, std::string(kModuleCaptions[m]));
}

std::string ShowWord(Kind kind, std::uint16_t word) {
    return catalog::Show(ValueOf(kind), word, catalog::kOverviewWording);
}

std::vector<std::string> ListEntries(Kind kind) {
    const auto entries = catalog::EntriesOf(ValueOf(kind));
    return {entries.begin(), entries.end()};
}

std::vector<std::string> PickableEntries(Kind kind) {
    const catalog::Value& v = ValueOf(kind);
    const auto entries = catalog::EntriesOf(v);
    std::vector<std::string> out;
    // IsPickable() takes the index in the full entry list. Once an entry is left out, a position
    // in the result no longer equals that index, so a pick has to be handed on as text.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (catalog::IsPickable(v, static_cast<int>(i))) out.emplace_back(entries[i]);
    return out;
}

Parsed ParseText(const Item& item, std::string_view text) {
    Parsed p;
    // The main window's rate list keeps no 43000: its guard makes it 9600, and a typed one
    // goes the same way.
    if (item.value->id == Id::Baud && codec::TrimBlanks(text) == "43000") {
        p.word = static_cast<std::uint16_t>(regs::GuardBtIndex(catalog::BaudIndexOf(43000)));
        return p;
    }
    // The outcome is either a word or a message, and callers test p.word to tell which. A value
    // with list entries is refused with the entries a user may pick, a typed number with its
    // range.
    const catalog::Parsed c = catalog::Parse(*item.value, text, RangeOf(item));
    switch (c.status) {
        case catalog::Parsed::Ok:
            p.word = c.word;
            break;
        case catalog::Parsed::ReadOnly:
            p.message = item.caption + KV52_TR_NOOP(" 只能读取");
            break;
        case catalog::Parsed::NotANumber:
        case catalog::Parsed::OutOfRange:
            p.message =
                catalog::EntriesOf(*item.value).empty() ? Refused(item) : RefusedEntry(item);
            break;
    }
    return p;
}

std::optional<double> Celsius(std::uint16_t word) {
    const catalog::Value& temp = catalog::Get(Id::Temp);
    // Tested before the conversion, which would turn the error word into an ordinary-looking
    // number. Other words are signed tenths: 0xFF9C is -100, so -10.0.
    if (catalog::KindOfShown(temp, word) == catalog::ShownKind::SensorError) return std::nullopt;
    return regs::ToSigned16(word >> 8, word & 0xFF) / 10.0;
}

std::vector<BlockRead> ReadAllPlan() {
    // A value added to either list above is read from the module without further change here.
    std::vector<const catalog::Value*> shown;
    for (const Id id : kColumnValue) shown.push_back(&catalog::Get(id));
    for (const Id id : kModuleValue) shown.push_back(&catalog::Get(id));
    return catalog::ReadPlan(std::span<const catalog::Value* const>(shown));
}

BlockRead TemperatureBlock() {
    // Takes the first run only, so it relies on the temperatures of all channels lying in one run.
    return catalog::RunsOf(catalog::Get(Id::Temp)).front();
}

}  // namespace kv52::overview
