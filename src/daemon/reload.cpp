/*
 * Compares the running configuration with a new one and works out what a reload has to touch,
 * without doing any of it. PlanReload pairs lines by port, picks an action for each, flags the
 * services whose settings changed and lists the module names that are gone. The plan's lines keep
 * the old order, with newly opened ones last. changesNothing() then tells whether the plan holds
 * any work.
 */
#include "daemon/reload.h"

#include <algorithm>

namespace kv52::daemon {

const char* LineActionName(LineAction a) {
    switch (a) {
        case LineAction::Keep:
            return "kept";
        case LineAction::Update:
            return "updated in place (modules or poll periods)";
        case LineAction::Restart:
            return "new line settings, closed to be opened again";
        case LineAction::Open:
            return "added";
        case LineAction::Close:
            return "removed, closed";
    }
    return "kept";
}

bool ReloadPlan::changesNothing() const {
    return !prometheus && !mqtt && !modbusTcp && retired.empty() &&
           std::all_of(lines.begin(), lines.end(),
                       [](const LinePlan& l) { return l.action == LineAction::Keep; });
}

bool SameModule(const ModuleConfig& a, const ModuleConfig& b) {
    return a.station == b.station && a.name == b.name;
}

bool SameLineSettings(const LineConfig& a, const LineConfig& b) {
    return a.port == b.port && a.settings == b.settings && a.timeoutMs == b.timeoutMs &&
           a.retries == b.retries;
}

namespace {

bool SameModules(const std::vector<ModuleConfig>& a, const std::vector<ModuleConfig>& b) {
    // The form with four iterators makes lists of different length unequal. The order counts too,
    // so swapping two modules gives Update.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ModuleConfig& x, const ModuleConfig& y) {
                          return SameModule(x, y) && x.unit == y.unit &&
                                 x.channelNames == y.channelNames &&
                                 x.temperatures == y.temperatures;
                      });
}

}  // namespace

ReloadPlan PlanReload(const Config& old, const Config& next) {
    ReloadPlan plan;
    // The poll settings belong to the whole configuration, so a change turns every line otherwise
    // kept into Update.
    const bool pollChanged = !(old.poll == next.poll);
    std::vector<bool> matched(next.lines.size(), false);
    for (std::size_t o = 0; o < old.lines.size(); ++o) {
        const LineConfig& ol = old.lines[o];
        LinePlan lp;
        lp.oldIndex = static_cast<int>(o);
        lp.port = ol.port;
        lp.action = LineAction::Close;
        for (std::size_t n = 0; n < next.lines.size(); ++n) {
            // A new line is taken once, so two old lines cannot claim the same one.
            if (matched[n] || next.lines[n].port != ol.port) continue;
            const LineConfig& nl = next.lines[n];
            matched[n] = true;
            lp.newIndex = static_cast<int>(n);
            // Line settings are compared first: when they and the modules both changed, Restart
            // wins over Update.
            if (!SameLineSettings(ol, nl))
                lp.action = LineAction::Restart;
            else if (pollChanged || !SameModules(ol.modules, nl.modules))
                lp.action = LineAction::Update;
            else
                lp.action = LineAction::Keep;
            break;
        }
        plan.lines.push_back(lp);
    }
    for (std::size_t n = 0; n < next.lines.size(); ++n) {
        if (matched[n]) continue;
        LinePlan lp;
        lp.action = LineAction::Open;
        lp.newIndex = static_cast<int>(n);
        lp.port = next.lines[n].port;
        plan.lines.push_back(lp);
    }

    plan.prometheus = !(old.prometheus == next.prometheus);
    // The instance name is in the client id, the default prefix and the status topic.
    plan.mqtt = !(old.mqtt == next.mqtt) || (old.mqtt && old.name != next.name);
    plan.modbusTcp = !(old.modbusTcp == next.modbusTcp);

    for (const LineConfig& ol : old.lines)
        for (const ModuleConfig& om : ol.modules) {
            // Only the name counts: a module moved to another line or station is not retired,
            // while a renamed one is listed under its old name.
            bool kept = false;
            for (const LineConfig& nl : next.lines)
                for (const ModuleConfig& nm : nl.modules) kept = kept || nm.name == om.name;
            if (!kept) plan.retired.push_back(om.name);
        }
    return plan;
}

}  // namespace kv52::daemon
