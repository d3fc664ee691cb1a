/*
 * Reduces a wanted register set to the writes that are still needed, builds their request
 * payloads, and judges a later read-back. Both passes rely on RegisterValues being ordered by
 * register.
 */
#include "module/write_plan.h"

#include "rtu/rtu.h"

namespace kv52 {

Bytes PlannedWrite::payload(std::uint8_t station) const {
    return single() ? rtu::WriteSingleRequest(station, start, values.front())
                    : rtu::WriteMultipleRequest(station, start, values);
}

std::vector<PlannedWrite> PlanWrites(const RegisterValues& held, const RegisterValues& wanted) {
    std::vector<PlannedWrite> plan;
    for (const auto& [reg, value] : wanted) {
        const auto h = held.find(reg);
        // An unchanged register is skipped and so also ends a run: if only 31 of 30..32 already
        // matches, 30 and 32 become two single writes.
        if (h != held.end() && h->second == value) continue;
        if (!plan.empty()) {
            PlannedWrite& last = plan.back();
            // Ascending keys mean only the last run can grow. A run starting at 30 with two values
            // accepts 32 next; a full run makes the next register open a new one.
            if (last.start + last.values.size() == reg &&
                last.values.size() < rtu::kMaxWriteCount) {
                last.values.push_back(value);
                continue;
            }
        }
        plan.push_back({reg, {value}});
    }
    return plan;
}

std::map<std::uint16_t, ReadBackResult> CheckReadBack(const RegisterValues& written,
                                                      const RegisterValues& readBack) {
    std::map<std::uint16_t, ReadBackResult> out;
    // Only written registers are judged; extra ones in the read-back are ignored.
    for (const auto& [reg, value] : written) {
        const auto r = readBack.find(reg);
        if (r == readBack.end())
            out[reg] = {ReadBack::Missing, 0};
        else
            out[reg] = {r->second == value ? ReadBack::Confirmed : ReadBack::Differs, r->second};
    }
    return out;
}

}  // namespace kv52
