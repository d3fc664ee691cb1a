// The module's register map and value encodings: one definition shared by the window's
// handlers, the command-line tool and the simulator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "module/catalog.h"
#include "module/ui_text.h"

namespace kv52::regs {

inline constexpr int kChannels = catalog::kChannels;

namespace detail {
constexpr std::uint16_t Base(catalog::Id id) {
    return catalog::Get(id).base;
}
}  // namespace detail

// Registers by name, as the catalog holds them.
// Per-channel registers (channel index i = 0..31).
inline constexpr std::uint16_t kTempBase = detail::Base(catalog::Id::Temp);
inline constexpr std::uint16_t kOffsetBase = detail::Base(catalog::Id::Offset);
inline constexpr std::uint16_t kKBase = detail::Base(catalog::Id::K);
inline constexpr std::uint16_t kBLowBase = detail::Base(catalog::Id::B);             // CH1..CH16
inline constexpr std::uint16_t kBHighBase = catalog::Get(catalog::Id::B).splitBase;  // CH17..
inline constexpr std::uint16_t kResistanceBase = detail::Base(catalog::Id::Resistance);
inline constexpr std::uint16_t kTypeBase = detail::Base(catalog::Id::Type);
inline constexpr std::uint16_t kEnableBase = detail::Base(catalog::Id::Enable);

// Module-wide registers.
inline constexpr std::uint16_t kStation = detail::Base(catalog::Id::Station);
inline constexpr std::uint16_t kBaudIndex = detail::Base(catalog::Id::Baud);
inline constexpr std::uint16_t kModuleTemp = detail::Base(catalog::Id::ModuleTemp);
inline constexpr std::uint16_t kRandomId = detail::Base(catalog::Id::RandomId);
inline constexpr std::uint16_t kStopIndex = detail::Base(catalog::Id::Stop);
inline constexpr std::uint16_t kParityIndex = detail::Base(catalog::Id::Parity);
inline constexpr std::uint16_t kRestart = detail::Base(catalog::Id::Restart);
inline constexpr std::uint16_t kCommReset = detail::Base(catalog::Id::CommReset);

// The values the module requires in the data field before it restarts or resets its
// communication settings; the reset value comes back as the echo of the write.
inline constexpr std::uint16_t kRestartValue = catalog::Get(catalog::Id::Restart).commandValue;
inline constexpr std::uint16_t kCommResetValue = catalog::Get(catalog::Id::CommReset).commandValue;

// The station rule of the line. A request to station 0 reaches every module (a broadcast:
// writes get no answer); a module holds one address from 1 to 247. The window's own station
// fields keep the wider ranges they are built with (0 ~ 255 for a request, 0 ~ 65535 for the
// register); everything else (kv52ctl, the simulator, bus scans) takes this rule.
inline constexpr int kBroadcastStation = 0;
inline constexpr int kStationMin = catalog::Get(catalog::Id::Station).range.lo;
inline constexpr int kStationMax = catalog::Get(catalog::Id::Station).range.hi;
inline constexpr bool IsModuleStation(long long s) {
    return s >= kStationMin && s <= kStationMax;
}
inline constexpr std::string_view kModuleStationRangeText = "1 ~ 247";

// Identification block at 0x0000..0x0004, read by the port search's probe (to station 0).
inline constexpr std::uint16_t kIdentBase = detail::Base(catalog::Id::Ident);
inline constexpr std::uint16_t kIdentCount = catalog::Get(catalog::Id::Ident).count;
inline constexpr std::uint16_t kIdentMaker = 0x4B56;     // "KV"
inline constexpr std::uint16_t kIdentModel = 0x3532;     // "52"
inline constexpr std::uint16_t kIdentFirmware = 0x0100;  // 1.00
// 0x0003 holds the channel count, 0x0004 the station address the module answers at.

// The module-wide block 0x001E..0x0023: station, baud index, module temperature, random ID,
// stop-bit index, parity index, in one read.
inline constexpr std::uint16_t kModuleBlockStart = kStation;
inline constexpr std::uint16_t kModuleBlockCount = kParityIndex - kStation + 1;

// The communication reset is taken only this long after power-up.
inline constexpr std::uint64_t kCommResetWindowMs = 2000;

// Rates tried, in this order, by the port search and by kv52ctl scan.
inline constexpr std::string_view kScanBaudListText =
    "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200";

// A live or module temperature of this value marks a sensor error.
inline constexpr std::int16_t kSensorError = -2048;

enum class ChannelValue { Temp, Offset, K, B, Resistance, Type, Enable };

// The catalog's value of a per-channel value.
catalog::Id IdOf(ChannelValue v);
// Register of a per-channel value (the catalog's RegisterOf: B splits after CH16).
std::uint16_t ChannelRegister(ChannelValue v, int channelIndex);

// Entries of the module's baud-rate list (`bt`), indexes as the module stores them.
inline constexpr const auto& kBtEntries = catalog::kBaudEntries;
// Rate in bit/s of a `bt` index; 0 for the two "不支持" entries and outside the list.
int BtIndexToRate(int index);
// Index of a rate in the `bt` list, -1 when the list has none (or it is "不支持").
int BtRateToIndex(int rate);
// The guard of the list: index 8 ("43000") is never kept, it becomes 5 ("9600").
inline constexpr int GuardBtIndex(int index) {
    return index == 8 ? 5 : index;
}

inline constexpr const auto& kStopEntries = catalog::kStopEntries;
inline constexpr const auto& kParityEntries = catalog::kParityEntries;
inline constexpr const auto& kTypeEntries = catalog::kTypeEntries;
inline constexpr const auto& kEnableEntries = catalog::kEnableEntries;

// Sensor type device codes, in the order of kTypeEntries.
enum class SensorCode : std::uint16_t { Pt100 = 0, Pt1000 = 1, Res = 30, Ntc = 31 };
inline constexpr std::array<SensorCode, 4> kTypeCodes = {SensorCode::Pt100, SensorCode::Pt1000,
                                                         SensorCode::Res, SensorCode::Ntc};

// Sensor type list entry -> device code: 0->0, 1->1, 2->30, 3->31. Any other entry leaves
// outData unchanged.
void ListIndex_to_type(int intype, int& outData);
// Device code -> list entry: 0->0, 1->1, 30->2, 31->3, anything else -> -1.
void type_to_ListIndex(int intype, int& outData);
bool IsValidTypeCode(int code);

// Round to the nearest whole number, halves to the even neighbour.
double RoundHalfEven(double v);

// tok(n): the low eight bits of n (two's complement) as two upper-case hex digits.
std::string Tok(long long n);

// Two's-complement 16-bit value of a register pair (high, low).
inline constexpr int ToSigned16(int hi, int lo) {
    const int v = hi * 256 + lo;
    return v > 32767 ? v - 65536 : v;
}

// Tenths as the window shows them: 253 -> "25.3", 250 -> "25", -5 -> "-0.5".
std::string FormatTenths(int tenths);

// Reads a decimal number from a field's text (surrounding spaces allowed). nullopt for an
// empty text, a single space, or anything that is not a plain decimal number.
std::optional<double> ParseDecimal(std::string_view text);

// Input ranges checked before anything is sent. Each gives the 16-bit register pattern.
// Offset: ten times the value, rounded, must lie in -32768..32767.
std::optional<std::uint16_t> EncodeOffset(double value);
// K and B: rounded, -32768..65535; negatives are sent as their 16-bit pattern.
std::optional<std::uint16_t> EncodeWord(double value);
// Station address register (fhGPRSaddr): rounded, 0..65535.
std::optional<std::uint16_t> EncodeStationRegister(double value);
// Station address of a request (Slaveaddr): rounded, 0..255 (0 = every module).
std::optional<std::uint8_t> EncodeStationToken(double value);

inline constexpr std::string_view kOffsetRangeText = "-3276.8 ~ 3276.7";
inline constexpr std::string_view kWordRangeText = "-32768 ~ 65535";
inline constexpr std::string_view kStationRegisterRangeText = "0 ~ 65535";
inline constexpr std::string_view kSlaveRangeText = "0 ~ 255";
// The window's own station fields: the register field and the request's station.
inline constexpr catalog::Range kStationRegisterRange{0, 65535, 1};
inline constexpr catalog::Range kSlaveRange{0, 255, 1};

}  // namespace kv52::regs
