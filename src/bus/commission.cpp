/*
 * Sets up one new module in stages that share a single BusLine, each working only on what the
 * stage before it established. Commission() starts run(), which checks that the target station is
 * silent at the target line, then calls address 0 at the settings in turn. One module found goes
 * straight to configure(); silence everywhere leads to the communication reset, sent in the groups
 * ResetGroups() packs, and from there to configure() as well. configure() reads, writes, restarts
 * and reads back. The line setting and heard() belong to the bus and describe its latest use, so
 * the line is set before an exchange and heard() is asked before the next one.
 */
#include "bus/commission.h"

#include <algorithm>

#include "module/module_block.h"
#include "module/write_plan.h"
#include "rtu/rtu.h"

namespace kv52::bus {

// `station` is the address the module answers at now, while the new one is merely a value among
// the wanted registers. A module at 1 that is to become 7 gets frames addressed to 1.
std::vector<Bytes> PlanLineWrites(std::uint8_t station, const std::vector<std::uint16_t>& current,
                                  const CommissionTarget& target) {
    RegisterValues held;
    // The block carries no register addresses: word i belongs to register kModuleBlockStart + i,
    // so `current` must begin at the block's first register.
    for (std::size_t i = 0; i < current.size(); ++i)
        held[static_cast<std::uint16_t>(regs::kModuleBlockStart + i)] = current[i];
    const RegisterValues wanted = {
        {regs::kStation, static_cast<std::uint16_t>(target.station)},
        {regs::kBaudIndex, regs::BaudIndexOfLine(target.line)},
        {regs::kStopIndex, regs::StopIndexOfLine(target.line)},
        {regs::kParityIndex, regs::ParityIndexOfLine(target.line)},
    };
    std::vector<Bytes> frames;
    for (const PlannedWrite& w : PlanWrites(held, wanted)) frames.push_back(w.payload(station));
    return frames;
}

// Fills groups greedily in sending order, all rates at one stop bit and then all at two. With a
// budget of 1500 and settings that cost 400 each, three make 1200 and the fourth would reach 1600,
// so it opens the next group.
std::vector<std::vector<BusSetting>> ResetGroups(const std::vector<long>& rates,
                                                 const AutoTimeout& timing, Parity parity,
                                                 std::uint32_t budgetMs) {
    // Starts with one empty group, so that back() is valid from the first setting on.
    std::vector<std::vector<BusSetting>> groups(1);
    double used = 0;
    // Only the request's length enters the timing, so the station and the value given here do not
    // matter.
    const std::size_t request = OnWire(rtu::WriteSingleRequest(0, regs::kCommReset, 0));
    for (const int stopBits : {1, 2}) {
        for (const long baud : rates) {
            // The wait for the echo, and a millisecond of switching the line.
            const double cost = timing.timeoutMs({baud, parity, stopBits}, request) + 1.0;
            // An empty group takes its setting whatever the cost. Without that test a setting
            // dearer than the whole budget would leave an empty group before it; so it gets a
            // group of its own, which then exceeds the budget.
            if (!groups.back().empty() && used + cost > budgetMs) {
                groups.emplace_back();
                used = 0;
            }
            groups.back().push_back({baud, stopBits});
            used += cost;
        }
    }
    return groups;
}

namespace {

// Readings of the block at address 0 in one setting of the roll call.
constexpr int kRollCallReadings = 3;

// Holds references only: the bus, the target and the options must outlive the task that run()
// returns.
class Commissioning {
  public:
    Commissioning(BusLine& bus, const CommissionTarget& target, const CommissionOptions& options)
        : bus(bus), target(target), options(options) {}

    Task<CommissionResult> run();

  private:
    // `block` is filled for Module alone and `reply` for PortError alone; a Collision carries
    // neither.
    struct Heard {
        enum Kind { Nothing, Module, Collision, PortError } kind = Nothing;
        std::vector<std::uint16_t> block;
        Reply reply;
    };

    void tell(CommissionEvent e) const {
        if (options.report) options.report(e);
    }

    static CommissionResult fail(CommissionResult::Kind kind) {
        CommissionResult r;
        r.kind = kind;
        return r;
    }
    static CommissionResult failed(CommissionResult::Step step, const Reply& reply,
                                   const LineSettings& line = {}) {
        CommissionResult r = fail(CommissionResult::Failed);
        r.step = step;
        r.reply = reply;
        r.line = line;
        r.portError = reply.outcome == Outcome::PortError ? SIO_IOERROR : 0;
        return r;
    }
    // setLine() tells only yes or no, so the result carries the general SIO_FAIL instead of the
    // library's own code.
    static CommissionResult portRefused(const LineSettings& line) {
        CommissionResult r = fail(CommissionResult::Failed);
        r.step = CommissionResult::PortRefused;
        r.line = line;
        r.portError = SIO_FAIL;
        return r;
    }

    // Who answers at `line` at address 0: the module-wide block, read until two readings
    // agree. Replies that fail the CRC or disagree are several modules at once.
    Task<Heard> rollCall(const LineSettings& line);
    Task<CommissionResult> configure(const LineSettings& line, int station);

    BusLine& bus;
    const CommissionTarget& target;
    const CommissionOptions& options;
};

// Two successive readings that agree settle it as a module, even after a garbled first one.
// Readings A, B, A are a collision, since the third is compared with B; A followed by two silences
// is a module; garbage, A, silence is a collision.
Task<Commissioning::Heard> Commissioning::rollCall(const LineSettings& line) {
    Heard h;
    if (!bus.setLine(line)) co_return h;
    std::optional<std::vector<std::uint16_t>> previous;
    bool garbled = false;
    int heard = 0;
    for (int reading = 0; reading < kRollCallReadings; ++reading) {
        // No race here: a little longer than a scan's wait, for a busy line or machine.
        const Reply r =
            co_await bus.exchange(BlockRequest(regs::kBroadcastStation), 1, kProbeExtraMs);
        if (r.outcome == Outcome::PortError) {
            h.kind = Heard::PortError;
            h.reply = r;
            co_return h;
        }
        // Silence at the first reading ends the setting at once, which keeps the sweep over empty
        // settings short. Once something was heard, silence only uses up one of the readings.
        if (!bus.heard()) {
            if (reading == 0) co_return h;
            continue;
        }
        ++heard;
        if (r.outcome != Outcome::Ok) {
            garbled = true;
            continue;
        }
        std::vector<std::uint16_t> words = rtu::ReplyWords(r.frame);
        // A reply with a valid frame but another number of words is no module block. It counts as
        // garbled, so later code may index a Module's block without checking its size.
        if (words.size() != regs::kModuleBlockCount) {
            garbled = true;
            continue;
        }
        if (previous && BlocksAgree(words, *previous)) {
            h.kind = Heard::Module;
            h.block = std::move(words);
            co_return h;
        }
        // A block that differs from the one before it marks the setting as garbled for good,
        // although `previous` moves on to the newer block.
        garbled = garbled || previous.has_value();
        previous = std::move(words);
    }
    if (previous && !garbled) {  // one answer, then silence: one module on a lossy line
        h.kind = Heard::Module;
        h.block = *previous;
    } else if (heard) {
        h.kind = Heard::Collision;
    }
    co_return h;
}

// The module answers at `line` and `station`: its line settings, the profile, a restart,
// then a reading at the new settings.
Task<CommissionResult> Commissioning::configure(const LineSettings& line, int station) {
    const auto at = static_cast<std::uint8_t>(station);
    bus.setLine(line);
    const Reply current =
        co_await bus.exchange(BlockRequest(at), kConfigureAttempts, kConfigureExtraMs);
    if (current.outcome != Outcome::Ok)
        co_return failed(CommissionResult::ReadingModule, current, line);
    // The profile goes out while the module is still at the station and line it was just read at.
    // The line writes after it are planned from the block read before the profile.
    if (options.applyProfile) {
        const Reply r = co_await options.applyProfile(bus, at);
        if (r.outcome != Outcome::Ok) co_return failed(CommissionResult::ApplyingProfile, r);
    }
    std::vector<Bytes> frames = PlanLineWrites(at, rtu::ReplyWords(current.frame), target);
    // All frames and the restart go to the present station at the present line: the new settings
    // are expected to act only once the module restarts. The first frame that fails ends the work
    // before the restart.
    for (Bytes& frame : frames) {
        const Reply r =
            co_await bus.exchange(std::move(frame), kConfigureAttempts, kConfigureExtraMs);
        if (r.outcome != Outcome::Ok) co_return failed(CommissionResult::WritingLine, r);
    }
    // Once: a module whose echo came late has restarted already and would not hear a
    // second one. Silence is left to the reading at the new settings to judge.
    const Reply restart =
        co_await bus.exchange(rtu::WriteSingleRequest(at, regs::kRestart, options.commands.restart),
                              1, kConfigureExtraMs);
    if (restart.outcome != Outcome::Ok && restart.outcome != Outcome::NoReply)
        co_return failed(CommissionResult::RestartingModule, restart);
    CommissionEvent restarting;
    restarting.kind = CommissionEvent::Restarting;
    restarting.line = target.line;
    restarting.station = target.station;
    tell(restarting);

    if (!bus.setLine(target.line)) co_return portRefused(target.line);
    // The module takes a moment to start again.
    const std::uint32_t start = bus.ticks().GetTickCount();
    CommissionResult notConfirmed = fail(CommissionResult::NotConfirmed);
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
    // 0x00000100 is 512 ms. Time is looked at only between exchanges, so the last one may end
    // after the 3000 ms.
    while (bus.ticks().GetTickCount() - start < 3000) {
        const Reply r = co_await bus.exchange(BlockRequest(target.station), 1, kConfigureExtraMs);
        if (r.outcome == Outcome::PortError) co_return failed(CommissionResult::Confirming, r);
        if (r.outcome != Outcome::Ok) {
            notConfirmed.reply = r;
            notConfirmed.answeredOnce = true;
            // The latest reading decides: a module that first showed other settings and then gave
            // no good reply is reported by that last failure.
            notConfirmed.heldOther = false;
            continue;
        }
        std::vector<std::uint16_t> words = rtu::ReplyWords(r.frame);
        const auto block = regs::ModuleBlockOf(words);
        // An answer alone does not confirm the settings, because a module can also be heard at the
        // other stop-bit setting of its rate. The block itself must name the target's station and
        // line.
        if (block && block->station == target.station && regs::LineOf(*block) == target.line) {
            CommissionResult done;
            done.block = std::move(words);
            co_return done;
        }
        notConfirmed.heldOther = true;
    }
    co_return notConfirmed;
}

// The order protects modules already on the line: no register is written until the target station
// proved silent and the roll call found no more than one module. Resets go to address 0, so they
// are sent only when the roll call found nobody.
Task<CommissionResult> Commissioning::run() {
    // The station must be free on the line.
    if (!bus.setLine(target.line)) co_return portRefused(target.line);
    const Reply taken =
        co_await bus.exchange(BlockRequest(target.station), kConfigureAttempts, kConfigureExtraMs);
    if (taken.outcome == Outcome::PortError) co_return failed(CommissionResult::ReadingLine, taken);
    // Garbage counts as taken too, since something answers there; the block is passed on only from
    // a good reply.
    if (bus.heard()) {
        CommissionResult r = fail(CommissionResult::StationTaken);
        r.line = target.line;
        if (taken.outcome == Outcome::Ok) r.block = rtu::ReplyWords(taken.frame);
        co_return r;
    }

    // The roll call at every setting: the one new module must be the only one that answers.
    const std::vector<long> rates = ModuleRates();
    std::vector<RollCallAnswer> answers;
    for (const int stopBits : {1, 2}) {
        for (const long baud : rates) {
            if (options.interrupted()) co_return fail(CommissionResult::Interrupted);
            const LineSettings line{baud, Parity::None, stopBits};
            const Heard h = co_await rollCall(line);
            if (h.kind == Heard::PortError)
                co_return failed(CommissionResult::ReadingLine, h.reply);
            if (h.kind == Heard::Nothing) continue;
            // A module hears the other stop-bit setting at its rate too: the same one again.
            const bool again = h.kind == Heard::Module &&
                               std::any_of(answers.begin(), answers.end(), [&](const auto& a) {
                                   return !a.collision && BlocksAgree(a.block, h.block);
                               });
            // A collision has no block to compare, so it is added at each setting where it occurs.
            // The sweep goes on after a find, so that the result can list what answered at the
            // other settings.
            if (!again) answers.push_back({line, h.kind == Heard::Collision, h.block});
        }
    }
    if (answers.size() > 1 || (answers.size() == 1 && answers.front().collision)) {
        CommissionResult r = fail(CommissionResult::SeveralModules);
        r.modules = std::move(answers);
        co_return r;
    }
    // A module that answers is set directly.
    if (answers.size() == 1) {
        // Exactly one answer without a collision is left here, so its block is complete and the
        // station can be read from it.
        const RollCallAnswer& a = answers.front();
        const int station = a.block[regs::BlockIndex(regs::kStation)];
        CommissionEvent e;
        e.kind = CommissionEvent::AnswersAt;
        e.line = a.line;
        e.station = station;
        tell(e);
        co_return co_await configure(a.line, station);
    }

    // Otherwise the communication reset within its 2 s after power-up.
    const auto groups = ResetGroups(rates, bus.timing(), Parity::None, options.windowBudgetMs);
    if (groups.size() > 1) {
        CommissionEvent e;
        e.kind = CommissionEvent::PowerUpsNeeded;
        e.count = static_cast<int>(groups.size());
        tell(e);
    }
    // Each group needs a power-up of its own and gets the full waitMs: two groups at 30000 ms can
    // take a minute.
    for (std::size_t g = 0; g < groups.size(); ++g) {
        CommissionEvent switchOn;
        switchOn.kind = CommissionEvent::SwitchOn;
        switchOn.group = g;
        switchOn.settings = groups[g];
        switchOn.waitMs = options.waitMs;
        tell(switchOn);
        const std::uint32_t start = bus.ticks().GetTickCount();
        while (bus.ticks().GetTickCount() - start < options.waitMs) {
            // The group is sent round and round, because the moment of switching on is unknown. A
            // pass has to fit into the module's window, or the module's own setting might not come
            // up in time.
            for (const BusSetting& s : groups[g]) {
                if (options.interrupted()) co_return fail(CommissionResult::Interrupted);
                const LineSettings line{s.baud, Parity::None, s.stopBits};
                if (!bus.setLine(line)) co_return portRefused(line);
                const Reply r = co_await bus.exchange(
                    rtu::WriteSingleRequest(0, regs::kCommReset, options.commands.commReset));
                if (r.outcome == Outcome::PortError)
                    co_return failed(CommissionResult::SendingReset, r);
                // An Ok marked as broadcast does not count as the module's echo. After a real echo
                // the module is addressed at the reset line and station, no longer at `line`.
                if (r.outcome == Outcome::Ok && !r.broadcast) {
                    CommissionEvent e;
                    e.kind = CommissionEvent::ResetTaken;
                    e.line = line;
                    tell(e);
                    co_return co_await configure(regs::kResetLine, regs::kResetStation);
                }
                // A refusal shows that a module is powered and hears this setting, so further
                // resets are pointless; its block is read here instead. Silence or a garbled reply
                // just moves on to the next setting.
                if (r.outcome == Outcome::Exception) {
                    // It hears this setting but its window has passed.
                    const Heard h = co_await rollCall(line);
                    if (h.kind == Heard::Module) {
                        CommissionEvent e;
                        e.kind = CommissionEvent::AnswersAfterWindow;
                        e.line = line;
                        e.station = h.block[regs::BlockIndex(regs::kStation)];
                        tell(e);
                        co_return co_await configure(line, e.station);
                    }
                    CommissionResult missed = fail(CommissionResult::WindowMissed);
                    missed.line = line;
                    co_return missed;
                }
            }
        }
        // Sent only between groups; after the last one the NoModule result tells the same.
        if (g + 1 < groups.size()) {
            CommissionEvent e;
            e.kind = CommissionEvent::NoEchoInGroup;
            e.settings = groups[g];
            tell(e);
        }
    }
    CommissionResult none = fail(CommissionResult::NoModule);
    none.waitMs = options.waitMs;
    co_return none;
}

}  // namespace

// `target` and `options` are taken by value, so they live in this coroutine's frame together with
// `c`, which refers to them until run() has finished. The bus is only referred to and must outlive
// the task.
Task<CommissionResult> Commission(BusLine& bus, CommissionTarget target,
                                  CommissionOptions options) {
    Commissioning c(bus, target, options);
    co_return co_await c.run();
}

}  // namespace kv52::bus
