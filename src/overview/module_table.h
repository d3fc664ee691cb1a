// Every value of one module as the overview shows it: 32 channels by 7 columns and the
// module-wide values, each tied to its register in the shared map, with its text, its list
// entries and the ranges the main window accepts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/catalog.h"
#include "module/register_map.h"
#include "module/ui_text.h"

namespace kv52::overview {

inline constexpr int kChannels = regs::kChannels;

// Table columns, left to right.
enum class Column { Temp, Resistance, Type, Enable, Offset, K, B };
inline constexpr int kColumns = 7;
inline constexpr std::array<std::string_view, kColumns> kColumnCaptions = {
    KV52_TR_NOOP("实时温度(℃)"), KV52_TR_NOOP("电阻值"), KV52_TR_NOOP("传感器类型"),
    KV52_TR_NOOP("通道使能"),    KV52_TR_NOOP("偏移值"), KV52_TR_NOOP("K值"),
    KV52_TR_NOOP("B值")};

// Module-wide values, top to bottom.
enum class ModuleValue { Station, Baud, Parity, Stop, Id, ModuleTemp };
inline constexpr int kModuleValues = 6;
inline constexpr std::array<std::string_view, kModuleValues> kModuleCaptions = {
    KV52_TR_NOOP("站地址"),
    KV52_TR_NOOP("波特率"),
    KV52_TR_NOOP("校验"),
    KV52_TR_NOOP("停止位"),
    "ID",
    KV52_TR_NOOP("模块温度(℃)")};

enum class Kind { Temp, Tenths, Unsigned, Type, Enable, Station, Baud, Parity, Stop };

struct Item {
    std::uint16_t reg;
    Kind kind;
    const catalog::Value* value;  // the catalog's row
    std::string caption;          // "CH5 偏移值", "波特率" ...
    bool writable;
    // Takes effect only when the module restarts.
    bool onRestart;
};

Item ChannelItem(int channel, Column column);
Item ModuleItem(ModuleValue value);

// The text a register word shows as: the catalog's one rule in the window's wording (tenths as
// the main window shows them, "错误" for a sensor error, list entries as its lists name them).
std::string ShowWord(Kind kind, std::uint16_t word);
// List entries of a value (empty for typed numbers), and those a user may pick from.
std::vector<std::string> ListEntries(Kind kind);
std::vector<std::string> PickableEntries(Kind kind);

struct Parsed {
    std::optional<std::uint16_t> word;
    std::string message;  // why the text was refused, naming the field and its range
};
// A typed or picked text as the register word, with the main window's ranges.
Parsed ParseText(const Item& item, std::string_view text);

// Temperature tenths of a live reading; nullopt for a sensor error.
std::optional<double> Celsius(std::uint16_t word);

// One block read of the plan: `count` registers from `start`.
using BlockRead = catalog::Block;
// Every register the overview shows, in the fewest block reads the map allows (the map's
// values are contiguous per value; the gaps between them are not registers of the module).
std::vector<BlockRead> ReadAllPlan();
// The live temperatures of all channels: one block.
BlockRead TemperatureBlock();

}  // namespace kv52::overview
