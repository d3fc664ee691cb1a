// The module's register map and value encodings: one definition shared by the window's
// handlers, the command-line tool and the simulator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "module/ui_text.h"

namespace kv52::regs {

inline constexpr int kChannels = 32;

// Per-channel registers (channel index i = 0..31).
inline constexpr std::uint16_t kTempBase = 0x0028;        // live temperature, tenths, signed
inline constexpr std::uint16_t kOffsetBase = 0x01F4;      // offset, tenths, signed
inline constexpr std::uint16_t kKBase = 0x0604;           // K value
inline constexpr std::uint16_t kBLowBase = 0x05F0;        // B value CH1..CH16
inline constexpr std::uint16_t kBHighBase = 0x062C;       // B value CH17..CH32
inline constexpr std::uint16_t kResistanceBase = 0x0668;  // resistance, read-only
inline constexpr std::uint16_t kTypeBase = 0x00DC;        // sensor type device code
inline constexpr std::uint16_t kEnableBase = 0x0258;      // channel enable 0/1

// Module-wide registers.
inline constexpr std::uint16_t kStation = 0x001E;
inline constexpr std::uint16_t kBaudIndex = 0x001F;
inline constexpr std::uint16_t kModuleTemp = 0x0020;
inline constexpr std::uint16_t kRandomId = 0x0021;
inline constexpr std::uint16_t kStopIndex = 0x0022;
inline constexpr std::uint16_t kParityIndex = 0x0023;
inline constexpr std::uint16_t kRestart = 0x0025;
inline constexpr std::uint16_t kCommReset = 0x0109;

// The values the module requires in the data field before it restarts or resets its
// communication settings; the reset value comes back as the echo of the write.
inline constexpr std::uint16_t kRestartValue = 0x55AA;
inline constexpr std::uint16_t kCommResetValue = 0xA55A;

// The station rule of the line. A request to station 0 reaches every module (a broadcast:
// writes get no answer); a module holds one address from 1 to 247. The window's own station
// fields keep the wider ranges they are built with (0 ~ 255 for a request, 0 ~ 65535 for the
// register); everything else (kv52ctl, the simulator, bus scans) takes this rule.
inline constexpr int kBroadcastStation = 0;
inline constexpr int kStationMin = 1;
inline constexpr int kStationMax = 247;
inline constexpr bool IsModuleStation(long long s) { return s >= kStationMin && s <= kStationMax; }
inline constexpr std::string_view kModuleStationRangeText = "1 ~ 247";

// Identification block at 0x0000..0x0004, read by the port search's probe (to station 0).
inline constexpr std::uint16_t kIdentBase = 0x0000;
inline constexpr std::uint16_t kIdentCount = 5;
inline constexpr std::uint16_t kIdentMaker = 0x4B56;     // "KV"
inline constexpr std::uint16_t kIdentModel = 0x3532;     // "52"
inline constexpr std::uint16_t kIdentFirmware = 0x0100;  // 1.00
// 0x0003 holds the channel count, 0x0004 the station address the module answers at.

// The module-wide block 0x001E..0x0023: station, baud index, module temperature, random ID,
// stop-bit index, parity index, in one read.
inline constexpr std::uint16_t kModuleBlockStart = 0x001E;
inline constexpr std::uint16_t kModuleBlockCount = 6;

// The communication reset is taken only this long after power-up.
inline constexpr std::uint64_t kCommResetWindowMs = 2000;

// Rates tried, in this order, by the port search and by kv52ctl scan.
inline constexpr std::string_view kScanBaudListText =
    "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200";

// A live or module temperature of this value marks a sensor error.
inline constexpr std::int16_t kSensorError = -2048;

enum class ChannelValue { Temp, Offset, K, B, Resistance, Type, Enable };

// Register of a per-channel value; B splits at CH16/CH17 (0x05F0 + i, then 0x061C + i).
std::uint16_t ChannelRegister(ChannelValue v, int channelIndex);

// Entries of the module's baud-rate list (`bt`), indexes as the module stores them.
inline constexpr std::array<std::string_view, 12> kBtEntries = {
    KV52_TR_NOOP("不支持"), KV52_TR_NOOP("不支持"), "1200",  "2400",  "4800",  "9600",
    "19200",                "38400",                "43000", "56000", "57600", "115200"};
// Rate in bit/s of a `bt` index; 0 for the two "不支持" entries and outside the list.
int BtIndexToRate(int index);
// Index of a rate in the `bt` list, -1 when the list has none (or it is "不支持").
int BtRateToIndex(int rate);
// The guard of the list: index 8 ("43000") is never kept, it becomes 5 ("9600").
inline constexpr int GuardBtIndex(int index) { return index == 8 ? 5 : index; }

inline constexpr std::array<std::string_view, 3> kStopEntries = {"1.0", "1.5", "2.0"};
inline constexpr std::array<std::string_view, 3> kParityEntries = {"NONE", "ODD", "EVEN"};
inline constexpr std::array<std::string_view, 4> kTypeEntries = {"PT100", "PT1000", "RES", "NTC"};
inline constexpr std::array<std::string_view, 2> kEnableEntries = {KV52_TR_NOOP("关闭"),
                                                                    KV52_TR_NOOP("开启")};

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

}  // namespace kv52::regs
