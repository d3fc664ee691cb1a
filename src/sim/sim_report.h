// What the simulator writes for people and scripts: the JSON state snapshot and the lines of
// the traffic log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "sim/module_model.h"

namespace kv52::sim {

// Every register of the map ("registers", keys "0x001E" style, values 0..65535), the
// settings the line runs at now ("active") and per channel the decoded values.
std::string StateJson(const ModuleModel& model, std::uint64_t nowMs);

// A bus: every module's state in command-line order, with whether it is powered.
struct BusModuleState {
    const ModuleModel* model;
    bool powered;
};
std::string BusStateJson(const std::vector<BusModuleState>& modules, std::uint64_t nowMs);

// One line of the traffic log, without line end: UTC time with milliseconds, a tag
// (RX, TX, ...) and the bytes as a hex dump, or a note instead of bytes.
std::string TrafficLine(std::int64_t unixMs, std::string_view tag, const Bytes& bytes);
std::string TrafficNote(std::int64_t unixMs, std::string_view note);

}  // namespace kv52::sim
