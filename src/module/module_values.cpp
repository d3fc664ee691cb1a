/*
 * Puts kv52ctl's names and English wording over the catalog's rows. AllValues builds the table of
 * named values once, FindValue looks a name up in it, and the other functions take the ValueDef
 * found and follow its pointer to the catalog row, which supplies registers, parsing and display.
 * Typed text becomes a register word through EncodeValue; a word goes back to text through
 * ShowValue or to JSON through JsonValue.
 */
#include "module/module_values.h"

#include <algorithm>
#include <cctype>

#include "codec/codec.h"
#include "module/ui_text.h"

namespace kv52 {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values other than EOF, so bytes go through unsigned char.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The word stays 0 in a failed result, so callers have to look at the status before using it.
Encoded Fail(Encoded::Status s, std::string message) {
    Encoded e;
    e.status = s;
    e.message = std::move(message);
    return e;
}

// kv52ctl's English wording of what a VALUE may be; a value without a line here is described
// from the catalog (its range or its list).
std::string_view CliHelp(catalog::Id id) {
    using catalog::Id;
    switch (id) {
        case Id::Temp:
            return KV52_NO_TR("live temperature in °C (read only)");
        case Id::Offset:
            return KV52_NO_TR("°C, -3276.8 ~ 3276.7");
        case Id::Resistance:
            return "ohm (read only)";
        case Id::Type:
            return "PT100, PT1000, RES or NTC";
        case Id::Enable:
            return "on or off";
        case Id::Baud:
            return "1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600 or 115200";
        case Id::Parity:
            return "none, odd or even";
        case Id::Stop:
            return "1, 1.5 or 2";
        case Id::RandomId:
            return "random ID (read only)";
        case Id::ModuleTemp:
            return KV52_NO_TR("module temperature in °C (read only)");
        default:
            return {};
    }
}

// The first source that applies wins: the fixed wording, then the unit with a read-only mark, then
// the range of a value without a list, and last the list entries that can be picked.
std::string HelpOf(const catalog::Value& v) {
    if (const auto h = CliHelp(v.id); !h.empty()) return std::string(h);
    if (!v.writable)
        return std::string(v.unit.empty() ? "" : std::string(v.unit) + " ") + "(read only)";
    const auto entries = catalog::EntriesOf(v);
    if (entries.empty()) return catalog::RangeText(v.range);
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (catalog::IsPickable(v, static_cast<int>(i)))
            out += (out.empty() ? "" : ", ") + std::string(entries[i]);
    return out;
}

}  // namespace

const std::vector<ValueDef>& AllValues() {
    // Built on the first call and kept until the program ends, so pointers to its elements, as
    // FindValue returns them, stay valid.
    static const std::vector<ValueDef> values = [] {
        std::vector<ValueDef> out;
        for (const catalog::Value& v : catalog::kValues)
            if (catalog::IsNamed(v))
                out.push_back({v.name, v.perChannel, v.writable, &v, v.base, HelpOf(v)});
        return out;
    }();
    return values;
}

const ValueDef* FindValue(std::string_view name) {
    // Only the name asked for is lowered, so a catalog name must be in lower case to be found.
    for (const auto& v : AllValues())
        if (v.name == Lower(name)) return &v;
    return nullptr;
}

std::uint16_t RegisterOf(const ValueDef& v, int channelIndex) {
    return catalog::RegisterOf(*v.value, channelIndex);
}

std::optional<AllChannelWrite> AllChannelWriteOf(const ValueDef& v) {
    if (!v.perChannel || !v.writable || !v.value->writeAll) return std::nullopt;
    // Only the first run fits one frame's start and count; a value with a second run, such as B,
    // needs its remaining channels written separately.
    const Block first = catalog::RunsOf(*v.value).front();
    return AllChannelWrite{first.start, first.count};
}

std::vector<Block> ChannelBlocks(const ValueDef& v) {
    return catalog::RunsOf(*v.value);
}

Encoded EncodeValue(const ValueDef& v, std::string_view rawText) {
    // Built before parsing because both failure cases below use the same text, which quotes the
    // input as typed.
    const std::string what =
        std::string(v.name) + " must be " + v.help + ", not \"" + std::string(rawText) + "\"";
    const catalog::Parsed p = catalog::Parse(*v.value, rawText);
    switch (p.status) {
        case catalog::Parsed::Ok: {
            Encoded e;
            e.word = p.word;
            return e;
        }
        case catalog::Parsed::NotANumber:
            return Fail(Encoded::NotANumber, what);
        case catalog::Parsed::OutOfRange:
            return Fail(Encoded::OutOfRange, what);
        case catalog::Parsed::ReadOnly:
            break;
    }
    // Encoded has no status for a read-only value, so it is reported as OutOfRange with its own
    // message.
    return Fail(Encoded::OutOfRange, std::string(v.name) + " cannot be written");
}

std::string UnreachableReason(const ValueDef& v, std::uint16_t word) {
    const catalog::Value& c = *v.value;
    // The EntryOfWord test must stay ahead of the next line, where the word itself is the index
    // into kStopEntries.
    if (c.encoding != catalog::Encoding::Stop || catalog::EntryOfWord(c, word) < 0) return {};
    if (catalog::kStopEntries[word] != "1.5") return {};
    return "stop bits 1.5: no serial port of these tools opens a line at 1.5 stop bits, so once "
           "the module restarts only its communication reset (reset-comm within 2 s after "
           "power-up) reaches it again";
}

std::string ShowValue(const ValueDef& v, std::uint16_t word) {
    return catalog::Show(*v.value, word, catalog::kCliWording);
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

std::string NoValueReason(const ValueDef& v, std::uint16_t word) {
    return catalog::KindOfShown(*v.value, word) == catalog::ShownKind::SensorError ? "sensor error"
                                                                                   : "";
}

nlohmann::ordered_json JsonValue(const ValueDef& v, std::uint16_t word) {
    using Json = nlohmann::ordered_json;
    using catalog::Encoding;
    const catalog::Value& c = *v.value;
    switch (catalog::KindOfShown(c, word)) {
        case catalog::ShownKind::SensorError:
            return "error";
        case catalog::ShownKind::Unknown:
            return ShowValue(v, word);
        case catalog::ShownKind::Entry: {
            // A baud entry is written as its rate, a JSON number; one without a rate falls back to
            // the shown text, like the entries of other lists.
            const int rate = c.encoding == Encoding::BaudIndex ? catalog::BaudRateOf(word) : 0;
            return rate > 0 ? Json(rate) : Json(ShowValue(v, word));
        }
        case catalog::ShownKind::Number:
            break;
    }
    if (c.encoding == Encoding::TempTenths || c.encoding == Encoding::Tenths) {
        // Tenths as the shown text has them: 25.3, whole values without a point.
        const int t = word > 32767 ? static_cast<int>(word) - 65536 : word;
        // 253 gives 25.3 and 250 gives the integer 25; the word 65526 became -10 above and gives
        // -1.
        return t % 10 == 0 ? Json(t / 10) : Json(t / 10.0);
    }
    return word;
}

}  // namespace kv52
