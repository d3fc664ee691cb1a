/*
 * Turns a snapshot of the lines and their modules into two texts: the metrics page and the JSON
 * health report. RenderMetrics goes metric by metric and walks all lines again for each, because
 * the text format wants the samples of one name together under a single heading. A reading that
 * does not exist gets no sample instead of a misleading 0. CheckHealth collects the reasons for
 * trouble first and derives its verdict from whether there are any. Both work only on their
 * arguments and keep nothing between calls.
 */
#include "daemon/metrics.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

namespace kv52::daemon {

namespace {

// Up to ten significant digits without trailing zeros: 23.5 gives "23.5" and 40.0 gives "40". The
// longest such text, with sign and exponent, fits the buffer.
std::string Number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Seconds since 1970 to the millisecond (ten significant digits end at the second).
std::string Timestamp(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// To be called once per metric, before its samples: the format allows one HELP and one TYPE line
// per name. It is written even if no sample follows.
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

std::string RenderMetrics(const std::vector<LineView>& lines, const ServiceView& service) {
    std::ostringstream o;
    Head(o, "kv52_build_info", "gauge", "Always 1; the version of kv52d as a label.");
    o << "kv52_build_info{version=\"" << EscapeLabel(service.version) << "\"} 1\n";
    // Tests whether there is a value, not the value itself: without MQTT the metric is absent,
    // with a lost broker it is 0.
    if (service.mqttConnected) {
        Head(o, "kv52_mqtt_connected", "gauge", "1 while the MQTT broker is connected, else 0.");
        o << "kv52_mqtt_connected " << (*service.mqttConnected ? 1 : 0) << "\n";
    }
    // These helpers return labels without the braces, so that a sample can append its own, such as
    // outcome or source.
    const auto mod = [](const ModuleState& m) {
        return "module=\"" + EscapeLabel(m.config.name) + "\"";
    };
    const auto line = [](const LineView& l) { return "line=\"" + EscapeLabel(l.line) + "\""; };
    // module, channel and, when the channel has one, its name.
    const auto channel = [&mod](const ModuleState& m, int ch) {
        // Channels count from 0 in the code and from 1 in labels and configuration: ch 0 is
        // channel="1", and its name is looked up as number 1.
        std::string s = mod(m) + ",channel=\"" + std::to_string(ch + 1) + "\"";
        if (const std::string name = m.config.channelName(ch + 1); !name.empty())
            s += ",name=\"" + EscapeLabel(name) + "\"";
        return s;
    };

    Head(o, "kv52_temperature_celsius", "gauge", "Temperature of a channel in degrees Celsius.");
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            for (int ch = 0; ch < regs::kChannels; ++ch) {
                // Used only when the status is Value; for other states the series has no sample,
                // so a graph shows a gap.
                double c = 0;
                if (StatusOf(m, ch, &c) == ChannelStatus::Value)
                    o << "kv52_temperature_celsius{" << channel(m, ch) << "} " << Number(c) << "\n";
            }
    Head(o, "kv52_sensor_error", "gauge",
         "1 when an enabled channel reports a sensor error, else 0.");
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            for (int ch = 0; ch < regs::kChannels; ++ch) {
                // Only the two states of a working, enabled channel give a sample. A broken sensor
                // therefore shows as 1 here while its temperature is missing above; a channel in
                // another state is in neither.
                const ChannelStatus s = StatusOf(m, ch);
                if (s == ChannelStatus::Value || s == ChannelStatus::SensorError)
                    o << "kv52_sensor_error{" << channel(m, ch) << "} "
                      << (s == ChannelStatus::SensorError ? 1 : 0) << "\n";
            }
    Head(o, "kv52_module_temperature_celsius", "gauge",
         "The module's own temperature in degrees Celsius.");
    // The register holds tenths of a degree, so 253 is written as 25.3. The error mark is compared
    // with the raw value, before the division, and the block is tested before it is read.
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            if (m.available && m.block && m.block->moduleTemp != regs::kSensorError)
                o << "kv52_module_temperature_celsius{" << mod(m) << "} "
                  << Number(m.block->moduleTemp / 10.0) << "\n";
    Head(o, "kv52_up", "gauge", "1 while the module answers its polls, else 0.");
    // Written for each module without a condition, so one that stops answering shows 0 and does
    // not just vanish from the page.
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            o << "kv52_up{" << mod(m) << "} " << (m.available ? 1 : 0) << "\n";
    Head(o, "kv52_last_success_timestamp_seconds", "gauge",
         "When a poll of the module was last answered, in seconds since 1970.");
    // A value of 0 means no poll was answered yet; written out, it would read as a success in
    // 1970.
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            if (m.lastSuccess > 0)
                o << "kv52_last_success_timestamp_seconds{" << mod(m) << "} "
                  << Timestamp(m.lastSuccess) << "\n";
    Head(o, "kv52_module_requests_total", "counter", "Polls of the module by outcome.");
    for (const LineView& l : lines)
        for (const ModuleState& m : l.modules)
            for (const auto& [outcome, n] : m.polls)
                o << "kv52_module_requests_total{" << mod(m) << ",outcome=\"" << outcome << "\"} "
                  << n << "\n";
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
    Head(o, "kv52_modbus_tcp_reads_total", "counter",
         "Reads of Modbus TCP clients by where they were answered from: the latest poll "
         "([modbus_tcp] max_age_ms) or the line.");
    // Both sources share one metric name, so their sum is the total number of reads.
    for (const LineView& l : lines) {
        o << "kv52_modbus_tcp_reads_total{" << line(l) << ",source=\"poll\"} "
          << l.stats.readsFromPoll << "\n";
        o << "kv52_modbus_tcp_reads_total{" << line(l) << ",source=\"line\"} "
          << l.stats.readsFromLine << "\n";
    }
    Head(o, "kv52_poll_duration_seconds", "histogram", "Duration of a poll cycle of a line.");
    for (const LineView& l : lines) {
        // The counts go out as stored, while the format reads each bucket as "this long or
        // shorter". bucketCounts must therefore be cumulative already, and kBuckets ascending.
        for (std::size_t b = 0; b < LineStats::kBuckets.size(); ++b)
            o << "kv52_poll_duration_seconds_bucket{" << line(l) << ",le=\""
              << Number(LineStats::kBuckets[b]) << "\"} " << l.stats.bucketCounts[b] << "\n";
        // The +Inf bucket and _count must agree in a histogram, so both come from durationCount.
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

// With no lines and no MQTT there is nothing to complain of, and the result is healthy.
Health CheckHealth(const std::vector<LineView>& lines, const ServiceView& service) {
    nlohmann::json problems = nlohmann::json::array();
    nlohmann::json jl = nlohmann::json::array();
    for (const LineView& l : lines) {
        // The nested braces make an object, {"line":...,"open":...}, because each inner pair
        // starts with a string.
        jl.push_back({{"line", l.line}, {"open", l.stats.portOpen}});
        if (!l.stats.portOpen) problems.push_back("line " + l.line + " is not open");
    }
    nlohmann::json j = {{"lines", jl}};
    if (service.mqttConnected) {
        j["mqtt"] = {{"broker", service.broker}, {"connected", *service.mqttConnected}};
        if (!*service.mqttConnected)
            problems.push_back("the MQTT broker " + service.broker + " is not connected");
    }
    Health h;
    // Must be read before problems is moved into the report below.
    h.healthy = problems.empty();
    j["healthy"] = h.healthy;
    j["problems"] = std::move(problems);
    // Names from the file may be any UTF-8; a broken byte is shown, not thrown.
    h.json = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return h;
}

}  // namespace kv52::daemon
