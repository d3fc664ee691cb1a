// Jobs that need a line alone, run on a line the line owner lent (LineOwner::lend): the bus
// scan of the line, and what it found against the line's configuration. Toolkit-free, tested
// in virtual time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "bus/scan.h"
#include "daemon/config.h"
#include "daemon/line_owner.h"

namespace kv52::daemon {

// The scan's plan for a line: every rate the module takes on a local port or rfc2217:// (the
// line's stop bits both ways), the line's own rate and stop bits over a serial server or
// gateway (tcp://, modbus-tcp://), without the roll call at address 0 over a gateway.
bus::ScanPlan ScanPlanFor(const LineConfig& line);

// Scans the lent line; `step` is told each setting swept.
bus::ScanResult ScanLine(const LineOwner::Loan& loan, std::function<void(std::string)> step);

// What a scan found against the configuration: each kind a list of texts' objects.
struct ScanVerdict {
    struct Entry {
        int station = 0;
        std::string name;   // the configured module's, "" when none
        LineSettings line;  // where it answered (or is configured)
    };
    std::vector<Entry> asConfigured;   // answered at its station and the line's settings
    std::vector<Entry> missing;        // configured, not found at the line's settings
    std::vector<Entry> notConfigured;  // answered at a station or setting not configured
    std::vector<Entry> collisions;     // replies that disagreed or failed the CRC
};
ScanVerdict CompareScan(const bus::ScanResult& r, const LineConfig& line);

}  // namespace kv52::daemon
