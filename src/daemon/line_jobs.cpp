/*
 * Plans a bus scan for a lent line, runs it, and sorts what answered against the configured
 * modules. ScanLine derives the plan from the loan's own line and returns once the scan is
 * through, passing setting changes to the callback on the way. CompareScan then works on that
 * result alone, without touching the port.
 */
#include "daemon/line_jobs.h"

#include <algorithm>
#include <optional>

#include "bus/bus_line.h"
#include "bus/steps.h"

namespace kv52::daemon {

namespace {

bool StartsWith(const std::string& s, const char* p) {
    return s.rfind(p, 0) == 0;
}

}  // namespace

bus::ScanPlan ScanPlanFor(const LineConfig& line) {
    bus::ScanPlan plan;
    plan.parity = line.settings.parity;
    plan.namedStop = line.settings.stopBits;
    const bool gateway = StartsWith(line.port, "modbus-tcp://");
    const bool server = StartsWith(line.port, "tcp://");
    if (gateway || server) {
        // The far end runs the line at its own rate: only that one.
        plan.bauds = {line.settings.baud};
        plan.baudsNamed = true;
        plan.stops = {line.settings.stopBits};
        plan.rollCall = !gateway;  // a gateway drops unit 0
    } else {
        plan.bauds = bus::ModuleRates();
        plan.stops = {1, 2};
    }
    return plan;
}

bus::ScanResult ScanLine(const LineOwner::Loan& loan, std::function<void(std::string)> step) {
    bus::AutoTimeout timing;
    bus::BusLine line(loan.lib, loan.ticks, loan.port, timing);
    bus::ScanObserver observer;
    std::optional<LineSettings> last;
    observer.progress = [&](const bus::ScanProgress& p) {
        // An empty `last` lets the first setting through; later progress at the same rate and stop
        // bits is dropped. Parity is not compared.
        if (step && (!last || p.line.baud != last->baud || p.line.stopBits != last->stopBits)) {
            last = p.line;
            step("scanning at " + LineText(p.line));
        }
    };
    bus::BlockingDriver driver(loan.lib, loan.ticks, loan.sleeper, loan.port);
    return driver.run(line.steps(), bus::ScanBus(line, ScanPlanFor(loan.line), observer));
}

ScanVerdict CompareScan(const bus::ScanResult& r, const LineConfig& line) {
    ScanVerdict v;
    const auto sameLine = [&](const LineSettings& s) {
        return s.baud == line.settings.baud && s.stopBits == line.settings.stopBits &&
               s.parity == line.settings.parity;
    };
    std::vector<bool> seen(line.modules.size(), false);
    for (const bus::FoundModule& f : r.found) {
        ScanVerdict::Entry e{f.station, "", f.line};
        // Ends at the module count when no configured module has this station; with duplicates the
        // first one matches.
        std::size_t i = 0;
        for (; i < line.modules.size(); ++i)
            if (line.modules[i].station == f.station) break;
        if (i < line.modules.size()) e.name = line.modules[i].name;
        if (f.collision) {
            v.collisions.push_back(e);
        } else if (i < line.modules.size() && sameLine(f.line)) {
            seen[i] = true;
            v.asConfigured.push_back(e);
        } else {
            // A module configured at 9600 that answers at 19200 lands here under its name, and in
            // `missing` too, since `seen` stays false.
            v.notConfigured.push_back(e);
        }
        // A collision at the line's own settings still shows something at that station, so it is
        // not listed as missing as well.
        if (f.collision && i < line.modules.size() && sameLine(f.line)) seen[i] = true;
    }
    for (std::size_t i = 0; i < line.modules.size(); ++i)
        if (!seen[i])
            v.missing.push_back({line.modules[i].station, line.modules[i].name, line.settings});
    return v;
}

}  // namespace kv52::daemon
