/*
 * Builds the simulator's report texts as strings and leaves writing them to the caller. StateJson
 * puts the JSON together by hand from one module model, and BusStateJson reuses its output for
 * each module by splicing extra fields into it. The traffic functions put a time stamp before a
 * frame or a note. Nothing is kept between calls.
 */
#include "sim/sim_report.h"

#include <cstdio>

#include "module/register_map.h"
#include "platform/time_text.h"

namespace kv52::sim {

namespace {

std::string Hex4(std::uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

std::string_view StopName(int index) {
    if (index < 0 || index >= static_cast<int>(regs::kStopEntries.size())) return "?";
    return regs::kStopEntries[static_cast<std::size_t>(index)];
}

// Follows the indexes that SetLine stores; a number outside them also reads as "none".
const char* ParityName(int index) {
    switch (index) {
        case 1:
            return "odd";
        case 2:
            return "even";
        default:
            return "none";
    }
}

}  // namespace

std::string StateJson(const ModuleModel& model, std::uint64_t nowMs) {
    const LineSettings& a = model.activeLine();
    std::string j = "{\n";
    j += "  \"active\": {\"station\": " + std::to_string(a.station) +
         ", \"baud\": " + std::to_string(a.rate()) + ", \"parity\": \"" +
         ParityName(a.parityIndex) + "\", \"stop_bits\": \"" + std::string(StopName(a.stopIndex)) +
         "\"},\n";
    // nowMs must come from the same clock as powerUpMs() and not lie before it.
    j += "  \"uptime_ms\": " + std::to_string(nowMs - model.powerUpMs()) +
         ",\n  \"restarts\": " + std::to_string(model.restarts()) + ",\n";
    j += "  \"channels\": [\n";
    for (int i = 0; i < regs::kChannels; ++i) {
        const Channel& c = model.channel(i);
        j += "    {\"channel\": " + std::to_string(i + 1) +
             ", \"temperature\": " + std::to_string(model.temperature(i, nowMs)) +
             ", \"offset\": " + std::to_string(c.offset) + ", \"k\": " + std::to_string(c.k) +
             ", \"b\": " + std::to_string(c.b) +
             ", \"resistance\": " + std::to_string(model.resistance(i, nowMs)) +
             ", \"type\": " + std::to_string(c.type) + ", \"enable\": " + std::to_string(c.enable) +
             ", \"sensor_error\": " + (model.sensorError(i) ? "true" : "false") + "}" +
             (i + 1 < regs::kChannels ? "," : "") + "\n";
    }
    j += "  ],\n  \"registers\": {";
    bool first = true;
    for (const auto& [address, value] : model.snapshot(nowMs)) {
        // The separator goes before each entry but the first, because JSON allows no comma after
        // the last one.
        j += first ? "\n" : ",\n";
        first = false;
        j += "    \"" + Hex4(address) + "\": " + std::to_string(value);
    }
    j += "\n  }\n}\n";
    return j;
}

std::string BusStateJson(const std::vector<BusModuleState>& modules, std::uint64_t nowMs) {
    std::string j = "{\n\"modules\": [\n";
    for (std::size_t i = 0; i < modules.size(); ++i) {
        // StateJson must go on starting with exactly "{\n": substr(2) below drops those two
        // characters so that "module" and "powered" can open the object instead. Its closing brace
        // stays and ends the merged object.
        std::string one = StateJson(*modules[i].model, nowMs);
        while (!one.empty() && one.back() == '\n') one.pop_back();
        // The module's own object, with its place on the command line and its power.
        j += "{\"module\": " + std::to_string(i + 1) +
             ", \"powered\": " + (modules[i].powered ? "true" : "false") + ",\n" + one.substr(2) +
             (i + 1 < modules.size() ? ",\n" : "\n");
    }
    j += "]\n}\n";
    return j;
}

std::string TrafficLine(std::int64_t unixMs, std::string_view tag, const Bytes& bytes) {
    return IsoTimeUtc(unixMs) + " " + std::string(tag) + " " + codec::GetHEXString(bytes);
}

// "--" stands where a frame has its tag, so notes can be told apart in the log.
std::string TrafficNote(std::int64_t unixMs, std::string_view note) {
    return IsoTimeUtc(unixMs) + " -- " + std::string(note);
}

}  // namespace kv52::sim
