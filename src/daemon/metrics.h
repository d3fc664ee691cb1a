// The Prometheus text exposition of what the line owners hold: temperatures, sensor errors,
// module temperatures, availability, transactions by outcome, poll cycle durations and
// overruns. No temperature sample for a sensor error, a channel switched off or a module that
// is unavailable.
#pragma once

#include <string>
#include <vector>

#include "daemon/line_owner.h"

namespace kv52::daemon {

struct LineView {
    std::string line;  // the port as configured, the `line` label
    std::vector<ModuleState> modules;
    LineStats stats;
};

std::string RenderMetrics(const std::vector<LineView>& lines);

// A label value in the text format: backslash, double quote and newline escaped.
std::string EscapeLabel(const std::string& value);

}  // namespace kv52::daemon
