/*
 * Converts between register numbers, 16-bit words, shown text and typed text, driven entirely by
 * the rows of kValues. Going out, a word is classified by KindOfShown and Show words the result;
 * coming in, Parse picks a numeric or a list path and yields a word or a failure status. Both
 * directions share EntriesOf and the entry/word mapping, so a list reads and writes alike.
 * Register layout goes through RunsOf, which Locate and ReadPlan use to handle values split over
 * two runs. Nothing here keeps mutable state, and the pointers and spans handed out refer to the
 * constant tables.
 */
#include "module/catalog.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

#include "codec/codec.h"

namespace kv52::catalog {

namespace {

// A read of holding registers carries at most this many.
constexpr std::uint16_t kMaxRead = 125;
// Compared after sign conversion: the word 63488 (0xF800) becomes 63488 - 65536 = -2048.
constexpr int kSensorErrorMark = -2048;

// Two's complement reading of a word: 32767 stays as it is, 65531 becomes -5.
int Signed(std::uint16_t w) {
    return w > 32767 ? static_cast<int>(w) - 65536 : w;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // the bytes of the Chinese entries would be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// Checks the grammar by hand before converting, because strtod alone would also take exponents,
// hex and "inf". "5.", ".5" and "+5" pass; a lone "." or sign fails because no digit was seen.
std::optional<double> ParseDecimal(std::string_view text) {
    text = codec::TrimBlanks(text);
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::size_t i = 0;
    if (text[i] == '+' || text[i] == '-') ++i;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        digits = true;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
            digits = true;
        }
    }
    if (!digits || i != text.size()) return std::nullopt;
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // strtod follows the C locale, so a conversion that stops early gives nullopt rather than a
    // truncated number.
    if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// With scale 10, 0.25 becomes 2.5 and rounds to 2, while 0.75 becomes 7.5 and rounds to 8. The
// range is checked after rounding, in register units.
std::optional<std::uint16_t> EncodeNumber(const Range& r, double value) {
    // Round half to even (the default rounding mode).
    const double rounded = std::nearbyint(value * r.scale);
    // Written as a negated "inside" test so that NaN, which fails every comparison, is rejected
    // before the integer cast.
    if (!(rounded >= r.lo && rounded <= r.hi)) return std::nullopt;
    // Masking keeps the low 16 bits: -5 becomes 65531. In a range of -32768..65535, -1 and 65535
    // therefore give the same word.
    return static_cast<std::uint16_t>(static_cast<long long>(rounded) & 0xFFFF);
}

// The order matters: Locate counts channels across the runs in sequence. For B this gives 16
// registers from 0x05F0 and 16 from 0x062C.
std::vector<Block> RunsOf(const Value& v) {
    if (!v.perChannel) return {{v.base, v.count}};
    if (v.splitAt > 0)
        return {{v.base, static_cast<std::uint16_t>(v.splitAt)},
                {v.splitBase, static_cast<std::uint16_t>(kChannels - v.splitAt)}};
    return {{v.base, static_cast<std::uint16_t>(kChannels)}};
}

// A register outside the map gives false, so this does not tell whether the register exists.
bool IsLineOrCommand(std::uint16_t reg) {
    const auto at = Locate(reg);
    return at && (at->value->onRestart || at->value->encoding == Encoding::Command);
}

std::optional<Located> Locate(std::uint16_t reg) {
    for (const Value& v : kValues) {
        if (!v.perChannel) {
            if (reg >= v.base && reg < v.base + v.count) return Located{&v, reg - v.base};
            continue;
        }
        // Channels held by the runs already passed. For B, register 0x062E misses the first run,
        // first becomes 16, and the result is channel 16 + 2 = 18.
        int first = 0;
        for (const Block& b : RunsOf(v)) {
            if (reg >= b.start && reg < b.start + b.count)
                return Located{&v, first + reg - b.start};
            first += b.count;
        }
    }
    return std::nullopt;
}

std::vector<Block> ReadPlan(std::span<const Value* const> values) {
    std::vector<Block> runs;
    for (const Value* v : values)
        for (const Block& b : RunsOf(*v)) runs.push_back(b);
    // The merge below looks only at the last block of the plan, so the runs must come in ascending
    // start order.
    std::sort(runs.begin(), runs.end(),
              [](const Block& a, const Block& b) { return a.start < b.start; });
    std::vector<Block> plan;
    for (const Block& r : runs) {
        if (!plan.empty()) {
            Block& last = plan.back();
            // One past the last register, so a run starting exactly here touches the block. The
            // six one-register values at 0x1E to 0x23 merge into one read of 6; temp at 0x28 lies
            // beyond a gap and starts its own.
            const int end = last.start + last.count;
            // Touching or overlapping runs are one read while it stays within one request.
            if (r.start <= end) {
                const int newEnd = std::max(end, r.start + r.count);
                if (newEnd - last.start <= kMaxRead) {
                    last.count = static_cast<std::uint16_t>(newEnd - last.start);
                    continue;
                }
                if (r.start + r.count <= end) continue;  // already covered
            }
        }
        // Reached after a gap, or when merging would exceed kMaxRead; the run is then added whole,
        // not split.
        plan.push_back(r);
    }
    return plan;
}

// Repeated ids do no harm: their identical runs overlap and merge. The stored pointers stay valid
// because Get returns references into kValues.
std::vector<Block> ReadPlan(std::span<const Id> ids) {
    std::vector<const Value*> values;
    for (const Id id : ids) values.push_back(&Get(id));
    return ReadPlan(std::span<const Value* const>(values));
}

std::vector<Block> ReadPlanAll() {
    std::vector<const Value*> values;
    for (const Value& v : kValues)
        if (IsNamed(v)) values.push_back(&v);
    return ReadPlan(std::span<const Value* const>(values));
}

// The empty span for non-list encodings makes EntryOfWord return -1 and IsPickable return false
// for them.
std::span<const std::string_view> EntriesOf(const Value& v) {
    switch (v.encoding) {
        case Encoding::TypeCode:
            return kTypeEntries;
        case Encoding::Enable:
            return kEnableEntries;
        case Encoding::BaudIndex:
            return kBaudEntries;
        case Encoding::Parity:
            return kParityEntries;
        case Encoding::Stop:
            return kStopEntries;
        default:
            return {};
    }
}

// Type entry 2 ("RES") gives the device code 30; for other lists the index is the word. An entry
// of -1 would be cast to 65535, so Parse calls IsPickable first.
std::uint16_t EntryWord(const Value& v, int entry) {
    if (v.encoding == Encoding::TypeCode && entry >= 0 &&
        entry < static_cast<int>(kTypeCodes.size()))
        return kTypeCodes[static_cast<std::size_t>(entry)];
    return static_cast<std::uint16_t>(entry);
}

// For types the code is searched, not used as an index: 30 gives entry 2, while the word 2 gives
// -1.
int EntryOfWord(const Value& v, std::uint16_t word) {
    if (v.encoding == Encoding::TypeCode) {
        for (std::size_t i = 0; i < kTypeCodes.size(); ++i)
            if (kTypeCodes[i] == word) return static_cast<int>(i);
        return -1;
    }
    const auto entries = EntriesOf(v);
    return word < entries.size() ? static_cast<int>(word) : -1;
}

// Stricter than ModuleAccepts for the baud list: index 8 (43000) is refused here but accepted
// there, since its rate is not 0.
bool IsPickable(const Value& v, int entry) {
    const auto entries = EntriesOf(v);
    if (entry < 0 || entry >= static_cast<int>(entries.size())) return false;
    if (v.encoding == Encoding::BaudIndex)
        return BaudRateOf(entry) != 0 && entries[static_cast<std::size_t>(entry)] != "43000";
    return true;
}

int BaudRateOf(int index) {
    if (index < 2 || index >= static_cast<int>(kBaudEntries.size())) return 0;
    return std::atoi(std::string(kBaudEntries[static_cast<std::size_t>(index)]).c_str());
}

int BaudIndexOf(int rate) {
    // Starts at 2 because entries 0 and 1 report rate 0; a search for rate 0 thus ends in -1
    // instead of matching one of them.
    for (int i = 2; i < static_cast<int>(kBaudEntries.size()); ++i)
        if (BaudRateOf(i) == rate) return i;
    return -1;
}

bool ModuleAccepts(const Value& v, std::uint16_t word) {
    switch (v.encoding) {
        case Encoding::Station:
            return word >= v.range.lo && word <= v.range.hi;
        // Entries 0 and 1 of the rate list name no rate the module can run at.
        case Encoding::BaudIndex:
            return BaudRateOf(word) != 0;
        case Encoding::Parity:
        case Encoding::Stop:
        case Encoding::TypeCode:
        case Encoding::Enable:
            return EntryOfWord(v, word) >= 0;
        case Encoding::Command:
            return word == v.commandValue;
        default:
            return v.writable;
    }
}

std::string FormatTenths(int tenths, bool oneDecimal) {
    // The sign is kept apart because integer division would lose it: -5 / 10 is 0, yet the text
    // must be "-0.5".
    const bool negative = tenths < 0;
    const long long mag = std::llabs(static_cast<long long>(tenths));
    std::string out = negative ? "-" : "";
    out += std::to_string(mag / 10);
    if (oneDecimal || mag % 10 != 0) {
        out += '.';
        out += static_cast<char>('0' + mag % 10);
    }
    return out;
}

std::string UnknownText(std::uint16_t word, const Wording& wording) {
    return std::string(wording.unknownOpen) + std::to_string(word) +
           std::string(wording.unknownClose);
}

// Only TempTenths knows the error mark; an offset with the same word is an ordinary number and
// shows as "-204.8".
ShownKind KindOfShown(const Value& v, std::uint16_t word) {
    switch (v.encoding) {
        case Encoding::TempTenths:
            return Signed(word) == kSensorErrorMark ? ShownKind::SensorError : ShownKind::Number;
        case Encoding::TypeCode:
        case Encoding::Enable:
        case Encoding::BaudIndex:
        case Encoding::Parity:
        case Encoding::Stop:
            return EntryOfWord(v, word) >= 0 ? ShownKind::Entry : ShownKind::Unknown;
        default:
            return ShownKind::Number;
    }
}

std::string Show(const Value& v, std::uint16_t word, const Wording& wording) {
    switch (KindOfShown(v, word)) {
        case ShownKind::SensorError:
            return std::string(wording.sensorError);
        case ShownKind::Unknown:
            return UnknownText(word, wording);
        case ShownKind::Entry: {
            // The Entry kind guarantees an index of 0 or more, so the cast and both lookups below
            // stay in bounds.
            const auto entry = static_cast<std::size_t>(EntryOfWord(v, word));
            if (v.encoding == Encoding::Enable) return std::string(wording.enable[entry]);
            return std::string(EntriesOf(v)[entry]);
        }
        case ShownKind::Number:
            break;
    }
    // Tenths are shown signed, so 65531 gives "-0.5". Other numbers are shown unsigned, so a k
    // typed as -1 reads back as "65535".
    if (v.encoding == Encoding::TempTenths || v.encoding == Encoding::Tenths)
        return FormatTenths(Signed(word), wording.oneDecimal && v.encoding == Encoding::TempTenths);
    return std::to_string(word);
}

std::string RangeText(const Range& r) {
    if (r.scale == 10) return FormatTenths(r.lo) + " ~ " + FormatTenths(r.hi);
    return std::to_string(r.lo) + " ~ " + std::to_string(r.hi);
}

// Checks run from permission to syntax to range, and the first failure decides the status; its
// word is then 0.
Parsed Parse(const Value& v, std::string_view rawText, std::optional<Range> range) {
    const auto fail = [](Parsed::Status s) { return Parsed{s, 0}; };
    if (!v.writable || v.encoding == Encoding::Command) return fail(Parsed::ReadOnly);
    const std::string_view text = codec::TrimBlanks(rawText);
    switch (v.encoding) {
        case Encoding::Tenths:
        case Encoding::Number:
        case Encoding::Station: {
            // A caller's range replaces the value's own entirely, including the scale, so it must
            // be given in register units.
            const Range r = range.value_or(v.range);
            const auto d = ParseDecimal(text);
            if (!d) return fail(Parsed::NotANumber);
            const auto w = EncodeNumber(r, *d);
            if (!w) return fail(Parsed::OutOfRange);
            return {Parsed::Ok, *w};
        }
        case Encoding::TypeCode:
        case Encoding::Enable:
        case Encoding::BaudIndex:
        case Encoding::Parity:
        case Encoding::Stop: {
            const auto entries = EntriesOf(v);
            const std::string lower = Lower(text);
            int entry = -1;
            // The last match wins. The unsupported baud text occurs twice and yields entry 1,
            // which IsPickable then refuses.
            for (std::size_t i = 0; i < entries.size(); ++i)
                if (Lower(entries[i]) == lower) entry = static_cast<int>(i);
            if (v.encoding == Encoding::Enable) {
                if (lower == "off" || lower == "0") entry = 0;
                if (lower == "on" || lower == "1") entry = 1;
            }
            // Falls back to comparing by number, so "1" finds "1.0" and "9600.0" finds "9600".
            // Entries that are not numbers parse to nullopt and are skipped.
            if (entry < 0 && (v.encoding == Encoding::Stop || v.encoding == Encoding::BaudIndex)) {
                const auto d = ParseDecimal(text);
                if (!d) return fail(Parsed::NotANumber);
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    const auto e = ParseDecimal(entries[i]);
                    if (e && *e == *d) entry = static_cast<int>(i);
                }
            }
            // Also catches entry -1, so an unknown type or parity name is reported as OutOfRange,
            // not NotANumber.
            if (!IsPickable(v, entry)) return fail(Parsed::OutOfRange);
            return {Parsed::Ok, EntryWord(v, entry)};
        }
        default:
            break;
    }
    return fail(Parsed::ReadOnly);
}

}  // namespace kv52::catalog
