#include "daemon/metrics.h"

#include <cstdio>
#include <sstream>

namespace kv52::daemon {

namespace {

std::string Number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

void Head(std::ostringstream& o, const char* name, const char* type, const char* help) {
    o << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

}  // namespace

std::string EscapeLabel(const std::string& value) {
    std::string s;
    for (char c : value) {
        if (c == '\\')
            s += "\\\\";
        else if (c == '"')
            s += "\\\"";
        else if (c == '\n')
            s += "\\n";
        else
            s += c;
    }
    return s;
}

std::string RenderMetrics(const std::vector<LineView>& lines) {
    std::ostringstream o;
    const auto mod = [](const ModuleState& m) {
        return "module=\"" + EscapeLabel(m.config.name) + "\"";
    };
    const auto line = [](const LineView& l) { return "line=\"" + EscapeLabel(l.line) + "\""; };

    Head(o, "kv52_temperature_celsius", "gauge", "Temperature of a channel in degrees Celsius.");
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            for (int ch = 0; ch < regs::kChannels; ++ch) {
                double c = 0;
                if (StatusOf(m, ch, &c) == ChannelStatus::Value)
                    o << "kv52_temperature_celsius{" << mod(m) << ",channel=\"" << ch + 1 << "\"} "
                      << Number(c) << "\n";
            }
    Head(o, "kv52_sensor_error", "gauge",
         "1 when an enabled channel reports a sensor error, else 0.");
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            for (int ch = 0; ch < regs::kChannels; ++ch) {
                const ChannelStatus s = StatusOf(m, ch);
                if (s == ChannelStatus::Value || s == ChannelStatus::SensorError)
                    o << "kv52_sensor_error{" << mod(m) << ",channel=\"" << ch + 1 << "\"} "
                      << (s == ChannelStatus::SensorError ? 1 : 0) << "\n";
            }
    Head(o, "kv52_module_temperature_celsius", "gauge",
         "The module's own temperature in degrees Celsius.");
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            if (m.available && m.block && m.block->moduleTemp != regs::kSensorError)
                o << "kv52_module_temperature_celsius{" << mod(m) << "} "
                  << Number(m.block->moduleTemp / 10.0) << "\n";
    Head(o, "kv52_up", "gauge", "1 while the module answers its polls, else 0.");
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            o << "kv52_up{" << mod(m) << "} " << (m.available ? 1 : 0) << "\n";
    Head(o, "kv52_line_open", "gauge", "1 while the line's port is open, else 0.");
    for (const LineView& l : lines)
        o << "kv52_line_open{" << line(l) << "} " << (l.stats.portOpen ? 1 : 0) << "\n";
    Head(o, "kv52_requests_total", "counter",
         "Transactions on the line (polls and clients' requests) by outcome.");
    for (const LineView& l : lines)
        for (const auto& [outcome, n] : l.stats.requests)
            o << "kv52_requests_total{" << line(l) << ",outcome=\"" << outcome << "\"} " << n
              << "\n";
    Head(o, "kv52_client_requests_total", "counter",
         "Requests of Modbus TCP clients passed to the line.");
    for (const LineView& l : lines)
        o << "kv52_client_requests_total{" << line(l) << "} " << l.stats.clientRequests << "\n";
    Head(o, "kv52_poll_duration_seconds", "histogram", "Duration of a poll cycle of a line.");
    for (const LineView& l : lines) {
        for (std::size_t b = 0; b < LineStats::kBuckets.size(); ++b)
            o << "kv52_poll_duration_seconds_bucket{" << line(l) << ",le=\""
              << Number(LineStats::kBuckets[b]) << "\"} " << l.stats.bucketCounts[b] << "\n";
        o << "kv52_poll_duration_seconds_bucket{" << line(l) << ",le=\"+Inf\"} "
          << l.stats.durationCount << "\n";
        o << "kv52_poll_duration_seconds_sum{" << line(l) << "} " << Number(l.stats.durationSum)
          << "\n";
        o << "kv52_poll_duration_seconds_count{" << line(l) << "} " << l.stats.durationCount
          << "\n";
    }
    Head(o, "kv52_poll_overruns_total", "counter",
         "Poll cycles that took longer than their period.");
    for (const LineView& l : lines)
        o << "kv52_poll_overruns_total{" << line(l) << "} " << l.stats.overruns << "\n";
    return o.str();
}

}  // namespace kv52::daemon
