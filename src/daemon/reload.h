// What a reload of kv52d's configuration does, computed from the configuration in force and
// the one read again, without any line or socket: which lines go on untouched, which take new
// modules or poll periods while their connection and poll state go on, which are closed and
// opened again (their line settings changed), which are closed and which are opened; which
// listeners start again; which modules' retained topics are cleared.
//
// A line is known by its port. Its line settings are the port, rate, parity, stop bits,
// time-out and retries; its modules are known by station and name (the unit id only routes
// Modbus TCP requests, so a new one keeps the module's state).
#pragma once

#include <string>
#include <vector>

#include "daemon/config.h"

namespace kv52::daemon {

enum class LineAction {
    Keep,     // nothing of it changed
    Update,   // its modules or the poll periods changed: taken in place, no gap
    Restart,  // its line settings changed: closed and opened again
    Open,     // new
    Close,    // no longer in the configuration
};
const char* LineActionName(LineAction a);

struct LinePlan {
    LineAction action = LineAction::Keep;
    int oldIndex = -1;  // in the old configuration's lines; -1 for Open
    int newIndex = -1;  // in the new configuration's lines; -1 for Close
    std::string port;
};

struct ReloadPlan {
    std::vector<LinePlan> lines;  // the old lines in their order, then the lines opened
    bool prometheus = false;      // the listener stops, and starts again if still configured
    bool mqtt = false;            // the client stops, and starts again if still configured
    bool modbusTcp = false;
    std::vector<std::string> retired;  // modules whose names the new configuration lacks
    bool changesNothing() const;
};

// Two modules are the same module when station and name are; the unit id may differ.
bool SameModule(const ModuleConfig& a, const ModuleConfig& b);
// The line settings of two lines (port, rate, parity, stop bits, time-out, retries) are equal.
bool SameLineSettings(const LineConfig& a, const LineConfig& b);

ReloadPlan PlanReload(const Config& old, const Config& next);

}  // namespace kv52::daemon
