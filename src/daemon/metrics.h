// The Prometheus text exposition of what the line owners hold: temperatures, sensor errors,
// module temperatures, availability, transactions by outcome, poll cycle durations and
// overruns. No temperature sample for a sensor error, a channel switched off or a module that
// is unavailable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/line_owner.h"

namespace kv52::daemon {

struct LineView {
    std::string line;  // the port as configured, the `line` label
    std::vector<ModuleState> modules;
    LineStats stats;
};

// What the service adds beside its lines.
struct ServiceView {
    std::string version;                // kv52_build_info's label
    std::optional<bool> mqttConnected;  // nullopt: no [mqtt]
    std::string broker;                 // "127.0.0.1:1883", named in the health's reasons
};

std::string RenderMetrics(const std::vector<LineView>& lines, const ServiceView& service = {});

// GET /healthz: healthy when every line is open and, where [mqtt] is on, the broker is
// connected. The JSON names each reason it is not: {"healthy":false,"problems":[...],...}.
struct Health {
    bool healthy = true;
    std::string json;
};
Health CheckHealth(const std::vector<LineView>& lines, const ServiceView& service);

// A label value in the text format: backslash, double quote and newline escaped.
std::string EscapeLabel(const std::string& value);

}  // namespace kv52::daemon
