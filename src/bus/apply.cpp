#include "bus/apply.h"

#include <algorithm>
#include <string>

#include "module/profile.h"
#include "rtu/rtu.h"

namespace kv52::bus {

Task<Reply> BusModuleLink::write(Bytes payload) {
    co_return co_await m_bus.exchange(std::move(payload), kConfigureAttempts, kConfigureExtraMs);
}

Task<IModuleLink::Read> BusModuleLink::read(std::uint16_t start, std::uint16_t count) {
    Read r;
    r.reply = co_await m_bus.exchange(rtu::ReadHoldingRequest(m_station, start, count),
                                      kConfigureAttempts, kConfigureExtraMs);
    if (r.reply.outcome == Outcome::Ok) r.words = rtu::ReplyWords(r.reply.frame);
    co_return r;
}

Task<Held> ReadHeld(IModuleLink& link, RegisterValues wanted) {
    Held held;
    held.reply.outcome = Outcome::Ok;
    for (const profile::Block& b : profile::ModuleReadPlan()) {
        const auto first = wanted.lower_bound(b.start);
        if (first == wanted.end() || first->first >= b.start + b.count) continue;
        IModuleLink::Read r = co_await link.read(b.start, b.count);
        held.reply = r.reply;
        if (r.reply.outcome != Outcome::Ok) co_return held;
        for (std::size_t i = 0; i < r.words.size(); ++i)
            held.values[static_cast<std::uint16_t>(b.start + i)] = r.words[i];
    }
    co_return held;
}

bool FrameApplied::differs() const {
    return std::any_of(verdicts.begin(), verdicts.end(),
                       [](const auto& v) { return v.second.verdict != ReadBack::Confirmed; });
}

Task<ApplyResult> ApplyWithReadBack(IModuleLink& link, std::uint8_t station,
                                    std::vector<PlannedWrite> plan, ApplyOptions options) {
    ApplyResult result;
    result.failure.outcome = Outcome::Ok;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        FrameApplied f;
        f.index = i;
        f.write = plan[i];
        f.reply = co_await link.write(f.write.payload(station));
        if (f.reply.outcome != Outcome::Ok) {
            f.kind = FrameApplied::WriteFailed;
        } else {
            const auto count = static_cast<std::uint16_t>(f.write.values.size());
            IModuleLink::Read r = co_await link.read(f.write.start, count);
            f.reply = r.reply;
            if (r.reply.outcome != Outcome::Ok) {
                f.kind = FrameApplied::ReadBackFailed;
            } else {
                RegisterValues written, read;
                for (std::uint16_t k = 0; k < count; ++k) {
                    written[static_cast<std::uint16_t>(f.write.start + k)] = f.write.values[k];
                    if (k < r.words.size())
                        read[static_cast<std::uint16_t>(f.write.start + k)] = r.words[k];
                }
                f.verdicts = CheckReadBack(written, read);
            }
        }
        const bool ok = f.kind == FrameApplied::Written;
        const bool differs = ok && f.differs();
        result.differs = result.differs || differs;
        if (!ok) {
            result.complete = false;
            result.failure = f.reply;
        }
        if (options.onFrame) options.onFrame(f);
        result.frames.push_back(std::move(f));
        if (!ok) co_return result;
        if (differs && options.stopOnDiffers) {
            result.complete = i + 1 == plan.size();
            co_return result;
        }
    }
    co_return result;
}

Task<Reply> ApplyValues(BusLine& bus, std::uint8_t station, RegisterValues values) {
    BusModuleLink link(bus, station);
    const Held held = co_await ReadHeld(link, values);
    if (held.reply.outcome != Outcome::Ok) co_return held.reply;
    ApplyOptions options;
    options.stopOnDiffers = true;
    const ApplyResult applied =
        co_await ApplyWithReadBack(link, station, PlanWrites(held.values, values), options);
    if (!applied.frames.empty() && applied.frames.back().kind != FrameApplied::Written)
        co_return applied.failure;
    for (const FrameApplied& f : applied.frames)
        for (const auto& [reg, verdict] : f.verdicts)
            if (verdict.verdict != ReadBack::Confirmed) {
                Reply r;
                r.outcome = Outcome::BadReply;
                r.detail = "register " + std::to_string(reg) + " reads back " +
                           std::to_string(verdict.read) + " after the write";
                co_return r;
            }
    Reply ok = held.reply;
    if (!applied.frames.empty()) ok = applied.frames.back().reply;
    co_return ok;
}

}  // namespace kv52::bus
