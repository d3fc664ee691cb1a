// The module's register catalog: every value of the module once, with its register(s), its
// encoding, range, list entries, unit and what writing it does. Everything else derives from
// this table: the simulator's map, kv52ctl's values, the profile format, the overview's table,
// the main window's read steps, the write planner's reads and the one read plan.
//
// Adding a value to the module means adding one row to kValues (and, for the window's
// overview, its caption): kv52ctl lists, reads, writes and dumps it, profiles save and load it,
// and the simulator serves it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module/ui_text.h"

namespace kv52::catalog {

inline constexpr int kChannels = 32;

// How a register word stands for the value.
enum class Encoding {
    Ident,       // the identification block: fixed words
    TempTenths,  // signed tenths of °C; -2048 marks a sensor error
    Tenths,      // signed tenths
    Number,      // a word; typed values may be negative and are sent as their 16-bit pattern
    Station,     // the station address the module answers at
    TypeCode,    // sensor type: a device code of the type list
    Enable,      // 0 off, 1 on
    BaudIndex,   // index into the baud-rate list
    Parity,      // index into the parity list
    Stop,        // index into the stop-bit list
    Command,     // a command register: one value makes the module act
};

enum class Id {
    Temp,
    Offset,
    K,
    B,
    Resistance,
    Type,
    Enable,  // per channel
    Station,
    Baud,
    Parity,
    Stop,
    RandomId,
    ModuleTemp,  // module-wide
    Ident,
    Restart,
    CommReset,  // registers that are no settable value
};

// A typed number's range, in register units (tenths for tenths): a value typed is multiplied
// by `scale`, rounded half to even and must lie in lo..hi.
struct Range {
    std::int32_t lo;
    std::int32_t hi;
    int scale = 1;
};

struct Value {
    Id id;
    std::string_view name;  // the key kv52ctl and profiles use; empty for non-values
    bool perChannel;
    std::uint16_t base;       // register of CH1, or the module-wide register (or block)
    std::uint16_t count;      // registers: 32 per channel, 1 module-wide, 5 for the ident block
    int splitAt;              // first channel of a second run of registers (0: one run)
    std::uint16_t splitBase;  // register of channel `splitAt` in the second run
    Encoding encoding;
    Range range;  // typed numbers (Tenths, Number, Station)
    std::string_view unit;
    bool writable;
    bool snapshot;               // read-only value a profile keeps as a snapshot (never written)
    bool onRestart;              // a write takes effect only when the module restarts
    bool writeAll;               // the tools write all channels in one frame over its first run
    int since;                   // the profile format version that first names it
    std::uint16_t commandValue;  // Command: the one value the module takes
};

// The table. Row order is the order kv52ctl lists values in (help, dump) and profiles
// write them in.
// clang-format off
inline constexpr std::array<Value, 16> kValues = {{
    // id              name          per ch  base    cnt  split  splitBase encoding              range                 unit    wr     snap   restart all    since cmd
    {Id::Temp,       "temp",        true,  0x0028, 32,  0,     0,      Encoding::TempTenths, {-32768, 32767, 10},  KV52_NO_TR("°C"),false, true,  false, false, 1, 0},
    {Id::Offset,     "offset",      true,  0x01F4, 32,  0,     0,      Encoding::Tenths,     {-32768, 32767, 10},  KV52_NO_TR("°C"),true,  false, false, false, 1, 0},
    {Id::K,          "k",           true,  0x0604, 32,  0,     0,      Encoding::Number,     {-32768, 65535, 1},   "",     true,  false, false, true , 1, 0},
    {Id::B,          "b",           true,  0x05F0, 32,  16,    0x062C, Encoding::Number,     {-32768, 65535, 1},   "",     true,  false, false, true , 1, 0},
    {Id::Resistance, "resistance",  true,  0x0668, 32,  0,     0,      Encoding::Number,     {0, 65535, 1},        "ohm",  false, true,  false, false, 1, 0},
    {Id::Type,       "type",        true,  0x00DC, 32,  0,     0,      Encoding::TypeCode,   {0, 0, 1},            "",     true,  false, false, true , 1, 0},
    {Id::Enable,     "enable",      true,  0x0258, 32,  0,     0,      Encoding::Enable,     {0, 1, 1},            "",     true,  false, false, true , 1, 0},
    {Id::Station,    "station",     false, 0x001E, 1,   0,     0,      Encoding::Station,    {1, 247, 1},          "",     true,  false, true, false,  1, 0},
    {Id::Baud,       "baud",        false, 0x001F, 1,   0,     0,      Encoding::BaudIndex,  {0, 0, 1},            "bit/s",true,  false, true, false,  1, 0},
    {Id::Parity,     "parity",      false, 0x0023, 1,   0,     0,      Encoding::Parity,     {0, 0, 1},            "",     true,  false, true, false,  1, 0},
    {Id::Stop,       "stop",        false, 0x0022, 1,   0,     0,      Encoding::Stop,       {0, 0, 1},            "",     true,  false, true, false,  1, 0},
    {Id::RandomId,   "id",          false, 0x0021, 1,   0,     0,      Encoding::Number,     {0, 65535, 1},        "",     false, false, false, false, 1, 0},
    {Id::ModuleTemp, "module-temp", false, 0x0020, 1,   0,     0,      Encoding::TempTenths, {-32768, 32767, 10},  KV52_NO_TR("°C"),false, true,  false, false, 1, 0},
    {Id::Ident,      "",            false, 0x0000, 5,   0,     0,      Encoding::Ident,      {0, 65535, 1},        "",     false, false, false, false, 1, 0},
    {Id::Restart,    "",            false, 0x0025, 1,   0,     0,      Encoding::Command,    {0, 65535, 1},        "",     true,  false, false, false, 1, 0x55AA},
    {Id::CommReset,  "",            false, 0x0109, 1,   0,     0,      Encoding::Command,    {0, 65535, 1},        "",     true,  false, false, false, 1, 0xA55A},
}};
// clang-format on

constexpr const Value& Get(Id id) {
    for (const Value& v : kValues)
        if (v.id == id) return v;
    return kValues[0];  // never reached: every Id has its row
}

// A value the tools read and write by name (not the ident block nor a command register).
constexpr bool IsNamed(const Value& v) {
    return !v.name.empty();
}

// Register of a value for channel index 0..31 (ignored for module-wide values).
constexpr std::uint16_t RegisterOf(const Value& v, int channel = 0) {
    if (!v.perChannel) return v.base;
    if (v.splitAt > 0 && channel >= v.splitAt)
        return static_cast<std::uint16_t>(v.splitBase + (channel - v.splitAt));
    return static_cast<std::uint16_t>(v.base + channel);
}

// One block read or write: `count` registers from `start`.
struct Block {
    std::uint16_t start;
    std::uint16_t count;
    bool operator==(const Block&) const = default;
};

// The contiguous runs of registers a value occupies, in channel order (B has two).
std::vector<Block> RunsOf(const Value& v);

// The value and channel a register belongs to; nullopt outside the map.
struct Located {
    const Value* value;
    int index;  // channel for per-channel values, position in the block for the ident block
};
std::optional<Located> Locate(std::uint16_t reg);
// A register of the line settings (station, rate, parity, stop bits: they take effect on
// restart) or of a command (restart, communication reset): only the port's own user or
// commissioning may write it, never a client through a gateway.
bool IsLineOrCommand(std::uint16_t reg);

// The fewest block reads that cover every register of `values`, in address order: runs that
// touch are read as one (no read crosses a gap of the map, no read exceeds 125 registers).
std::vector<Block> ReadPlan(std::span<const Id> values);
std::vector<Block> ReadPlan(std::span<const Value* const> values);
// Every named value of the module.
std::vector<Block> ReadPlanAll();

// --- list entries ---

inline constexpr std::array<std::string_view, 12> kBaudEntries = {KV52_TR_NOOP("不支持"),
                                                                  KV52_TR_NOOP("不支持"),
                                                                  "1200",
                                                                  "2400",
                                                                  "4800",
                                                                  "9600",
                                                                  "19200",
                                                                  "38400",
                                                                  "43000",
                                                                  "56000",
                                                                  "57600",
                                                                  "115200"};
inline constexpr std::array<std::string_view, 3> kStopEntries = {"1.0", "1.5", "2.0"};
inline constexpr std::array<std::string_view, 3> kParityEntries = {"NONE", "ODD", "EVEN"};
inline constexpr std::array<std::string_view, 4> kTypeEntries = {"PT100", "PT1000", "RES", "NTC"};
inline constexpr std::array<std::uint16_t, 4> kTypeCodes = {0, 1, 30, 31};
inline constexpr std::array<std::string_view, 2> kEnableEntries = {KV52_TR_NOOP("关闭"),
                                                                   KV52_TR_NOOP("开启")};

// The entries of a list value as the window names them (empty for numbers).
std::span<const std::string_view> EntriesOf(const Value& v);
// The register word of list entry `entry` (the type list holds device codes).
std::uint16_t EntryWord(const Value& v, int entry);
// The list entry a word stands for, -1 when the list has none.
int EntryOfWord(const Value& v, std::uint16_t word);
// The entries a user may pick: every entry, except the baud list's two "不支持" entries and
// 43000, which the module never keeps.
bool IsPickable(const Value& v, int entry);

// Rate in bit/s of a baud index; 0 for the "不支持" entries and outside the list.
int BaudRateOf(int index);
// Index of a rate in the baud list, -1 when the list has none.
int BaudIndexOf(int rate);

// Whether the module takes `word` for the value (what it answers with an exception: a station
// outside 1..247, a list index or type code outside its list, a command's wrong value).
bool ModuleAccepts(const Value& v, std::uint16_t word);

// --- a register word as shown, and typed text back to a word ---

// The wording of a front end: how it names the sensor-error mark, the enable entries and a
// code outside a list, and whether tenths keep their decimal. The rule itself (rounding, what
// is the mark, what is an unknown code) is the same for every front end.
struct Wording {
    std::string_view sensorError;
    std::array<std::string_view, 2> enable;
    // Readings (live temperatures) always with their decimal ("25.0"), lined up in a column.
    bool oneDecimal = false;
    // A code outside a list is shown as unknownOpen, the code, unknownClose: "? (7)".
    std::string_view unknownOpen = "? (";
    std::string_view unknownClose = ")";
};
inline constexpr Wording kWindowWording{KV52_TR_NOOP("错误"), kEnableEntries};
inline constexpr Wording kOverviewWording{KV52_TR_NOOP("错误"), kEnableEntries, true};
// kv52ctl speaks English: a sensor error is "error" in its text (its JSON gives null with the
// reason beside it, its CSV an empty cell).
inline constexpr Wording kCliWording{"error", {"off", "on"}, false, "unknown(", ")"};
// The bus window's rows: kv52ctl's words for the lists, the window's for a sensor error.
inline constexpr Wording kBusWindowWording{
    KV52_TR_NOOP("错误"), {"off", "on"}, false, "unknown(", ")"};

// Tenths without a trailing ".0": 253 -> "25.3", 250 -> "25", -5 -> "-0.5"; with
// `oneDecimal` always one decimal: 250 -> "25.0".
std::string FormatTenths(int tenths, bool oneDecimal = false);
// A code the value's list does not hold, in a front end's words: "? (7)", "unknown(7)".
std::string UnknownText(std::uint16_t word, const Wording& wording);

// The one rule from a register word to the text every front end shows: tenths as
// FormatTenths (with the wording's decimals), the sensor-error mark, list entries by name, codes
// outside a list as UnknownText.
std::string Show(const Value& v, std::uint16_t word, const Wording& wording = kWindowWording);
// The same, with the kind of result: the text is a number, a list entry, the sensor-error mark
// or an unknown code.
enum class ShownKind { Number, Entry, SensorError, Unknown };
ShownKind KindOfShown(const Value& v, std::uint16_t word);

// A plain decimal number (optional sign, digits, optional point and digits; blanks around it
// allowed); nullopt for anything else (empty, exponents, hex, "inf").
std::optional<double> ParseDecimal(std::string_view text);
// A number as the register word of a range: times the scale, rounded half to even, within
// lo..hi; negatives as their 16-bit pattern.
std::optional<std::uint16_t> EncodeNumber(const Range& r, double value);

struct Parsed {
    enum Status { Ok, NotANumber, OutOfRange, ReadOnly } status = Ok;
    std::uint16_t word = 0;
};
// The one rule from typed text to a register word: numbers are plain decimals rounded half to
// even within the value's range (or `range` when a front end's field has its own); a list
// value is one of its pickable entries by name (either wording, any case), an enable also 0 or
// 1, a stop-bit or baud entry also by its number (1, 1.5, 2, 9600).
Parsed Parse(const Value& v, std::string_view text, std::optional<Range> range = std::nullopt);
// The range as the user reads it: "-3276.8 ~ 3276.7", "1 ~ 247".
std::string RangeText(const Range& r);

}  // namespace kv52::catalog
