/*
 * Brings a module's registers to wanted values and proves it by reading them back. The values held
 * are read first, a plan is made of the difference, and a loop writes the frames and judges what
 * the module then returns. The steps are coroutines that reach the module through a link, and a
 * failed exchange travels upward as the outcome of a Reply. Links and bus lines are passed by
 * reference, so they must live until the task has finished.
 */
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
    // Ok from the start, so that an empty `wanted`, which causes no read, counts as success.
    held.reply.outcome = Outcome::Ok;
    for (const profile::Block& b : profile::ModuleReadPlan()) {
        const auto first = wanted.lower_bound(b.start);
        // Skips a block that holds no wanted register. With a block of 100 to 109 and 95 and 112
        // wanted, lower_bound finds 112, which lies past the end. A block that is read is stored
        // whole, including registers nobody asked for.
        if (first == wanted.end() || first->first >= b.start + b.count) continue;
        IModuleLink::Read r = co_await link.read(b.start, b.count);
        held.reply = r.reply;
        // Values from earlier blocks stay in `held`, so the caller has to check the reply before
        // using them as complete.
        if (r.reply.outcome != Outcome::Ok) co_return held;
        for (std::size_t i = 0; i < r.words.size(); ++i)
            held.values[static_cast<std::uint16_t>(b.start + i)] = r.words[i];
    }
    co_return held;
}

bool FrameApplied::differs() const {
    // A frame without verdicts, such as one whose write failed, does not count as differing.
    return std::any_of(verdicts.begin(), verdicts.end(),
                       [](const auto& v) { return v.second.verdict != ReadBack::Confirmed; });
}

namespace {

// The read-back of a frame written, judged register by register.
Task<FrameApplied> ReadBack(IModuleLink& link, FrameApplied f) {
    const auto count = static_cast<std::uint16_t>(f.write.values.size());
    IModuleLink::Read r = co_await link.read(f.write.start, count);
    // Replaces the write's reply: from here on the frame carries the verdict of its read-back.
    f.reply = r.reply;
    if (r.reply.outcome != Outcome::Ok) {
        f.kind = FrameApplied::ReadBackFailed;
        co_return f;
    }
    RegisterValues written, read;
    for (std::uint16_t k = 0; k < count; ++k) {
        written[static_cast<std::uint16_t>(f.write.start + k)] = f.write.values[k];
        // A reply with fewer words than asked for leaves the remaining registers out of `read`,
        // while `written` still lists them all.
        if (k < r.words.size()) read[static_cast<std::uint16_t>(f.write.start + k)] = r.words[k];
    }
    f.verdicts = CheckReadBack(written, read);
    co_return f;
}

}  // namespace

Task<ApplyResult> ApplyWithReadBack(IModuleLink& link, std::uint8_t station,
                                    std::vector<PlannedWrite> plan, ApplyOptions options) {
    ApplyResult result;
    result.failure.outcome = Outcome::Ok;
    // Takes a frame's verdict; false when the loop ends with it (`last`: no frame is left to
    // write or read back after it).
    const auto judged = [&result, &options](FrameApplied f, bool last) {
        const bool ok = f.kind == FrameApplied::Written;
        const bool differs = ok && f.differs();
        result.differs = result.differs || differs;
        if (!ok) {
            result.complete = false;
            // Only the first failure is kept; with carryOn, later ones show in their own frames.
            if (result.failure.outcome == Outcome::Ok) result.failure = f.reply;
        }
        if (options.onFrame) options.onFrame(f);
        result.frames.push_back(std::move(f));
        if (!ok && !options.carryOn) return false;
        if (differs && options.stopOnDiffers) {
            // Stopping on the last frame leaves nothing undone. Of three frames, a difference in
            // the second makes the result incomplete; in the third it does not.
            result.complete = result.complete && last;
            return false;
        }
        return true;
    };
    std::vector<FrameApplied> written;  // awaiting their read-back (readBackAfterAll)
    for (std::size_t i = 0; i < plan.size(); ++i) {
        FrameApplied f;
        f.index = i;
        f.write = plan[i];
        f.reply = co_await link.write(f.write.payload(station));
        const bool last = i + 1 == plan.size();
        if (f.reply.outcome != Outcome::Ok) {
            f.kind = FrameApplied::WriteFailed;
            if (!judged(std::move(f), last && written.empty())) co_return result;
        } else if (options.readBackAfterAll) {
            written.push_back(std::move(f));
        } else {
            FrameApplied back = co_await ReadBack(link, std::move(f));
            if (!judged(std::move(back), last)) co_return result;
        }
    }
    for (std::size_t k = 0; k < written.size(); ++k) {
        FrameApplied back = co_await ReadBack(link, std::move(written[k]));
        if (!judged(std::move(back), k + 1 == written.size())) break;
    }
    // With readBackAfterAll a failed write is judged before the frames that were written: if frame
    // 1 of 0, 1, 2 fails, they arrive as 1, 0, 2. Sorting by index restores plan order.
    std::stable_sort(
        result.frames.begin(), result.frames.end(),
        [](const FrameApplied& a, const FrameApplied& b) { return a.index < b.index; });
    co_return result;
}

Task<Reply> ApplyValues(BusLine& bus, std::uint8_t station, RegisterValues values) {
    // The link lives in this coroutine's frame, so it outlasts both tasks awaited below that refer
    // to it.
    BusModuleLink link(bus, station);
    const Held held = co_await ReadHeld(link, values);
    if (held.reply.outcome != Outcome::Ok) co_return held.reply;
    ApplyOptions options;
    options.stopOnDiffers = true;
    const ApplyResult applied =
        co_await ApplyWithReadBack(link, station, PlanWrites(held.values, values), options);
    // Without carryOn the loop ends at the first failure, so a failed frame can only be the last
    // one.
    if (!applied.frames.empty() && applied.frames.back().kind != FrameApplied::Written)
        co_return applied.failure;
    // The exchanges went well, but a register that kept another value still has to fail the call;
    // the first one found is reported as a bad reply.
    for (const FrameApplied& f : applied.frames)
        for (const auto& [reg, verdict] : f.verdicts)
            if (verdict.verdict != ReadBack::Confirmed) {
                Reply r;
                r.outcome = Outcome::BadReply;
                r.detail = "register " + std::to_string(reg) + " reads back " +
                           std::to_string(verdict.read) + " after the write";
                co_return r;
            }
    // With nothing to write, the reply from reading the held values stands for success.
    Reply ok = held.reply;
    if (!applied.frames.empty()) ok = applied.frames.back().reply;
    co_return ok;
}

}  // namespace kv52::bus
