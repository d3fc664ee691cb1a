/*
 * Runs all of the overview's exchanges through one job queue and keeps the result per register in
 * m_cells. Public calls and the poll timer queue jobs and then call run(), which sends one;
 * finished() hands the reply to the job's done callback and calls run() again. Writing is a
 * coroutine whose exchanges are jobs too, so live readings can go out between its frames. A job
 * without payload runs in its turn and serves as the end marker of a longer operation. The hold on
 * the main window is taken with the first job and released when neither jobs nor polling remain.
 */
#include "overview/overview_session.h"

#include <algorithm>
#include <coroutine>
#include <memory>
#include <set>

#include "module/ui_text.h"
#include "rtu/rtu.h"

namespace kv52::overview {

namespace {

// cell() returns a reference, so registers not in the map share this one and a lookup adds nothing
// to the map.
const Cell kEmptyCell;

constexpr std::string_view kRestartNote =
    KV52_TR_NOOP("站地址、波特率、校验和停止位在模块重启后生效");

std::string Failure(const Reply& r) {
    switch (r.outcome) {
        case Outcome::NoReply:
            return KV52_TR_NOOP("无应答");
        case Outcome::Exception:
            return KV52_TR_NOOP("异常应答 ") + std::to_string(r.exceptionCode) + " (" + r.detail +
                   ")";
        case Outcome::BadReply:
            return KV52_TR_NOOP("错误应答 (") + r.detail + ")";
        case Outcome::PortError:
            return KV52_TR_NOOP("串口错误 (") + r.detail + ")";
        case Outcome::Ok:
            break;
    }
    return {};
}

}  // namespace

// The apply loop's module: each exchange one job of the session's queue, with the overview's
// time-out and retry. A job dropped (drain, shutdown) never resumes the loop; the loop itself
// goes with the session's Apply.
class OverviewSession::Link final : public bus::IModuleLink {
  public:
    Link(OverviewSession& session, std::uint8_t station, std::weak_ptr<Apply> alive)
        : m_session(session), m_station(station), m_alive(std::move(alive)) {}

    // Each awaiter is named before the co_await: GCC destroys an aggregate temporary there twice.
    bus::Task<Reply> write(Bytes payload) override {
        Exchange e{*this, std::move(payload)};
        co_return co_await e;
    }
    bus::Task<Read> read(std::uint16_t start, std::uint16_t count) override {
        Exchange e{*this, rtu::ReadHoldingRequest(m_station, start, count)};
        Read r;
        r.reply = co_await e;
        // After a failed exchange words stays empty and the reason is in r.reply.
        if (r.reply.outcome == Outcome::Ok) r.words = rtu::ReplyWords(r.reply.frame);
        co_return r;
    }

  private:
    // Lives in the coroutine frame of write() or read(), which is destroyed along with its Apply.
    // The queued job points back into it, so the job may touch it only while that Apply exists.
    struct Exchange {
        Link& link;
        Bytes payload;
        Reply reply = {};
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            Job j;
            j.payload = std::move(payload);
            j.done = [this, h, alive = link.m_alive](const Reply& r) {
                // Must come first: once the Apply is gone, this and h refer to a destroyed frame.
                if (alive.expired()) return;
                reply = r;
                // Runs the loop on to its next exchange or its end before returning, so the next
                // job is already queued when finished() calls run().
                h.resume();
            };
            // Only queues. The first exchange is sent by the run() in writeChanges(), later ones
            // by the run() that follows each reply.
            link.m_session.enqueue(std::move(j));
        }
        Reply await_resume() { return std::move(reply); }
    };

    OverviewSession& m_session;
    std::uint8_t m_station;
    std::weak_ptr<Apply> m_alive;
};

// The task is declared after the link and so destroyed before it, as the coroutine uses the link.
// The link holds its Apply weakly; a shared pointer would form a cycle and keep both alive.
struct OverviewSession::Apply {
    std::unique_ptr<Link> link;
    std::optional<bus::Task<bool>> task;
};

OverviewSession::OverviewSession(Deps deps)
    : m_deps(std::move(deps)), m_scheduler(m_deps.pollTimer, [this] { return pollDue(); }) {}

OverviewSession::~OverviewSession() {
    // The callbacks go first so that shutdown() cannot call into an owner that is itself being
    // destroyed. The hold in m_deps is still released.
    onCellsChanged = nullptr;
    onMessage = nullptr;
    onReading = nullptr;
    onStatus = nullptr;
    shutdown();
}

const Cell& OverviewSession::cell(std::uint16_t reg) const {
    const auto it = m_cells.find(reg);
    return it == m_cells.end() ? kEmptyCell : it->second;
}

std::string OverviewSession::text(const Item& item) const {
    const Cell& c = cell(item.reg);
    // The state is tested too, because a Differs or Failed cell keeps its wanted word but shows
    // the held one: held 100, wanted 120, read back 110 shows 110.
    if (c.wanted && c.state == CellState::Edited) return ShowWord(item.kind, *c.wanted);
    if (c.held) return ShowWord(item.kind, *c.held);
    return {};
}

int OverviewSession::editCount() const {
    int n = 0;
    for (const auto& [reg, c] : m_cells)
        if (c.state == CellState::Edited) ++n;
    return n;
}

void OverviewSession::message(const std::string& text) {
    if (onMessage) onMessage(text);
}

void OverviewSession::changed() {
    if (onCellsChanged) onCellsChanged();
}

std::string OverviewSession::refusal() const {
    return m_deps.blocked ? m_deps.blocked() : std::string();
}

void OverviewSession::setHold(bool on) {
    // The main window hears of changes only, so enqueue() may ask for the hold with every job.
    if (on == m_held) return;
    m_held = on;
    if (m_deps.hold) m_deps.hold(on);
}

// Sends nothing by itself; the caller has to see to it that run() follows.
void OverviewSession::enqueue(Job job) {
    m_jobs.push_back(std::move(job));
    setHold(true);
}

void OverviewSession::run() {
    // A done callback may queue more work, which this same loop then picks up.
    while (!m_inFlight && !m_jobs.empty()) {
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        if (job.payload.empty()) {
            if (job.done) job.done(Reply{});
            continue;
        }
        if (job.poll) m_pollQueued = false;
        const std::string why = refusal();
        const LineSettings timing = m_deps.timing ? m_deps.timing() : LineSettings{};
        EngineOptions o;
        // Worked out before the job is moved into m_current, while its payload is still here. When
        // the reply's length cannot be told from the request, the longest frame is assumed.
        o.timeoutMs = TimeoutMs(timing, job.payload.size() + 2,
                                rtu::ReplyLength(job.payload).value_or(rtu::kMaxFrame));
        o.retries = job.retries;
        o.line = timing;
        // The job and the flag are in place before start() gets its callback, since finished()
        // works on both.
        m_current = std::move(job);
        m_inFlight = true;
        const bool started =
            why.empty() &&
            m_deps.line.start(m_current.payload, o, [this](const Reply& r) { finished(r); });
        if (!started) {
            // Nothing went out: the job ends with the reason and is not counted.
            m_inFlight = false;
            // A refusal or a busy port reaches the job as an ordinary failed reply, so the read
            // and write code needs no separate path for it. The loop then goes on, and each job
            // still queued gets its own answer.
            Reply r;
            r.outcome = Outcome::PortError;
            r.detail = why.empty() ? std::string(KV52_TR_NOOP("串口忙")) : why;
            Job j = std::move(m_current);
            if (j.done) j.done(r);
            if (j.poll) m_scheduler.completed();
            continue;
        }
        m_counters.sent();
    }
    // While polling runs the hold stays between readings, even with an empty queue.
    if (!m_inFlight && m_jobs.empty() && !m_scheduler.running()) setHold(false);
    if (onStatus) onStatus();
}

void OverviewSession::finished(const Reply& r) {
    // The flag is cleared and the job moved out before completed(), because a reading sent from
    // there goes through run() and fills m_current anew.
    m_inFlight = false;
    m_counters.outcome(r.outcome, m_deps.ticks.GetTickCount());
    Job j = std::move(m_current);
    // The next reading goes out first; this one is handled while that one is on the wire.
    if (j.poll) m_scheduler.completed();
    if (j.done) j.done(r);
    // If a reading is already on the wire this sends nothing and only reports the status.
    run();
}

void OverviewSession::applyWords(std::uint16_t start, const std::vector<std::uint16_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        Cell& c = m_cells[static_cast<std::uint16_t>(start + i)];
        c.held = words[i];
        // Only an empty cell changes state. An edit or a verdict from a write stays marked while
        // new words arrive beneath it.
        if (c.state == CellState::Empty) c.state = CellState::Shown;
    }
}

std::string OverviewSession::readAll(std::uint8_t station) {
    if (const std::string why = refusal(); !why.empty()) return why;
    // Polling alone does not refuse the work: the blocks queue up among the readings.
    if (working() && !polling()) return KV52_TR_NOOP("正在执行上一操作，请稍候");
    // Shared by the callbacks of all blocks and the end step, which run after this function has
    // returned.
    auto failures = std::make_shared<std::vector<std::string>>();
    for (const BlockRead& b : ReadAllPlan()) {
        Job j;
        j.payload = rtu::ReadHoldingRequest(station, b.start, b.count);
        j.done = [this, b, failures](const Reply& r) {
            if (r.outcome == Outcome::Ok) {
                applyWords(b.start, rtu::ReplyWords(r.frame));
                changed();
            } else {
                failures->push_back(Failure(r));
            }
        };
        enqueue(std::move(j));
    }
    Job end;
    // Has no payload, so it runs once every block before it has been answered. With 2 of 5 blocks
    // failed it names the first reason and "2/5".
    end.done = [this, failures](const Reply&) {
        if (failures->empty())
            message(KV52_TR_NOOP("读取完成"));
        else
            message(KV52_TR_NOOP("读取失败: ") + failures->front() + " (" +
                    std::to_string(failures->size()) + "/" + std::to_string(ReadAllPlan().size()) +
                    KV52_TR_NOOP(" 个请求)"));
    };
    enqueue(std::move(end));
    message(KV52_TR_NOOP("正在读取全部…"));
    run();
    return {};
}

std::string OverviewSession::edit(const Item& item, std::string_view text) {
    const Parsed p = ParseText(item, text);
    if (!p.word) return p.message;
    Cell& c = m_cells[item.reg];
    // Compares register words, not texts. A register never read has no held word, so whatever is
    // entered counts as an edit. Refused text has returned above and leaves the cell untouched.
    if (c.held && *c.held == *p.word) {
        // Back to what the module holds: nothing to write.
        c.wanted.reset();
        c.state = CellState::Shown;
        c.note.clear();
    } else {
        c.wanted = *p.word;
        c.state = CellState::Edited;
        c.note.clear();
    }
    changed();
    return {};
}

void OverviewSession::discardEdits() {
    for (auto& [reg, c] : m_cells) {
        // Failed and Differs cells keep their mark and note; only pending edits are dropped.
        if (c.state != CellState::Edited) continue;
        c.wanted.reset();
        c.state = c.held ? CellState::Shown : CellState::Empty;
    }
    changed();
}

int OverviewSession::loadProfile(const profile::Profile& p) {
    int differ = 0;
    for (const profile::Setting& s : p.settings) {
        Cell& c = m_cells[s.reg];
        c.note.clear();
        // A register not read yet counts as differing: held 5, none, 9 against a profile of 5, 7,
        // 8 returns 2.
        if (c.held && *c.held == s.word) {
            c.wanted.reset();
            c.state = CellState::Shown;
        } else {
            c.wanted = s.word;
            c.state = CellState::Edited;
            ++differ;
        }
    }
    changed();
    return differ;
}

profile::Profile OverviewSession::profileOfModule(profile::Meta meta) const {
    RegisterValues held;
    for (const auto& [reg, c] : m_cells)
        if (c.held) held[reg] = *c.held;
    return profile::FromModule(held, std::move(meta));
}

std::string OverviewSession::writeChanges(std::uint8_t station) {
    RegisterValues held, wanted;
    for (const auto& [reg, c] : m_cells) {
        if (c.held) held[reg] = *c.held;
        // Failed and Differs cells are left out although they still have a wanted word; they are
        // written again only after a new edit.
        if (c.state == CellState::Edited && c.wanted) wanted[reg] = *c.wanted;
    }
    if (wanted.empty()) return KV52_TR_NOOP("没有修改的值");
    if (const std::string why = refusal(); !why.empty()) return why;
    if (working() && !polling()) return KV52_TR_NOOP("正在执行上一操作，请稍候");

    const std::vector<PlannedWrite> plan = PlanWrites(held, wanted);
    // Every frame is written, a failed one too, and each written one read back after the last
    // write: every edited cell gets its own verdict.
    auto a = std::make_shared<Apply>();
    a->link = std::make_unique<Link>(*this, station, a);
    // The coroutine keeps its own copy of the plan, as it runs on after this function returns.
    a->task.emplace(apply(*a, station, plan));
    // Becomes the only lasting owner: removing the entry destroys the loop and turns its queued
    // exchanges into no-ops.
    m_applies.push_back(a);
    // Said before the loop starts, so that it precedes any verdict or closing message.
    message(KV52_TR_NOOP("正在写入 ") + std::to_string(wanted.size()) + KV52_TR_NOOP(" 个值（") +
            std::to_string(plan.size()) + KV52_TR_NOOP(" 帧）…"));
    // Runs to the first exchange, which is only queued; run() below puts it on the line.
    a->task->start();
    run();
    return {};
}

bus::Task<bool> OverviewSession::apply(Apply& run, std::uint8_t station,
                                       std::vector<PlannedWrite> plan) {
    bus::ApplyOptions options;
    options.carryOn = true;
    options.readBackAfterAll = true;
    options.onFrame = [this](const bus::FrameApplied& f) { markFrame(f); };
    const bus::ApplyResult result =
        co_await bus::ApplyWithReadBack(*run.link, station, std::move(plan), options);
    // Said in turn, once the loop has ended: its job lets the loop go.
    Job end;
    // The loop must not remove its own Apply, since that would destroy the frame it is running in,
    // so a queued step does it afterwards. The result is captured by copy because the frame is
    // gone by the time applied() uses it; ended is only compared, not dereferenced.
    end.done = [this, result, ended = &run](const Reply&) {
        std::erase_if(m_applies, [ended](const auto& a) { return a.get() == ended; });
        applied(result);
    };
    enqueue(std::move(end));
    co_return true;
}

void OverviewSession::markFrame(const bus::FrameApplied& f) {
    using bus::FrameApplied;
    // Without a read-back no register can be judged alone, so the whole frame is marked: start 40
    // with 3 values marks 40, 41 and 42. Their held words stay as last read.
    if (f.kind != FrameApplied::Written) {
        const std::string note = f.kind == FrameApplied::WriteFailed
                                     ? KV52_TR_NOOP("写入失败: ") + Failure(f.reply)
                                     : KV52_TR_NOOP("已写入，读回失败: ") + Failure(f.reply);
        for (std::size_t i = 0; i < f.write.values.size(); ++i) {
            Cell& c = m_cells[static_cast<std::uint16_t>(f.write.start + i)];
            c.state = CellState::Failed;
            c.note = note;
        }
        changed();
        return;
    }
    for (const auto& [reg, verdict] : f.verdicts) {
        Cell& c = m_cells[reg];
        switch (verdict.verdict) {
            case ReadBack::Confirmed:
                c.held = verdict.read;
                c.wanted.reset();
                c.state = CellState::Confirmed;
                c.note = KV52_TR_NOOP("已确认");
                break;
            case ReadBack::Differs:
                // The word actually read replaces the held one, while the wanted word stays in the
                // cell.
                c.held = verdict.read;
                c.state = CellState::Differs;
                c.note = KV52_TR_NOOP("读回值与写入值不同");
                break;
            case ReadBack::Missing:
                c.state = CellState::Failed;
                c.note = KV52_TR_NOOP("已写入，读回失败: ") + Failure(f.reply);
                break;
        }
    }
    changed();
}

void OverviewSession::applied(const bus::ApplyResult& result) {
    using bus::FrameApplied;
    std::size_t failed = 0, differing = 0;
    bool restart = false;
    for (const FrameApplied& f : result.frames) {
        // A frame that failed as a whole counts with all its values: 3 values in a failed write
        // and one differing elsewhere are reported as 4.
        if (f.kind != FrameApplied::Written) failed += f.write.values.size();
        for (const auto& [reg, verdict] : f.verdicts) {
            if (verdict.verdict == ReadBack::Differs) ++differing;
            if (verdict.verdict == ReadBack::Missing) ++failed;
        }
        // A failed write gives no cause for the restart note, but a frame written and not read
        // back still does.
        if (f.kind == FrameApplied::WriteFailed) continue;
        for (std::size_t i = 0; i < f.write.values.size(); ++i)
            restart =
                restart || profile::IsLineSetting(static_cast<std::uint16_t>(f.write.start + i));
    }
    std::string m = failed || differing
                        ? KV52_TR_NOOP("写入完成，有 ") + std::to_string(failed + differing) +
                              KV52_TR_NOOP(" 处失败或不同，见表中标记")
                        : std::string(KV52_TR_NOOP("写入完成，读回一致"));
    if (restart) m += KV52_TR_NOOP("；") + std::string(kRestartNote);
    message(m);
}

std::string OverviewSession::startPolling(std::uint8_t station, int intervalMs) {
    if (const std::string why = refusal(); !why.empty()) return why;
    m_pollStation = station;
    // Station and hold are set before the scheduler starts, so they already apply to the first
    // reading it asks for.
    setHold(true);
    m_scheduler.start(intervalMs);
    return {};
}

void OverviewSession::stopPolling() {
    m_scheduler.stop();
    // Removes waiting readings only. Reads and writes stay queued, and a reading already in flight
    // still ends in its callback.
    for (auto it = m_jobs.begin(); it != m_jobs.end();) it = it->poll ? m_jobs.erase(it) : it + 1;
    // Left set, it would make pollDue() skip every slot after a restart.
    m_pollQueued = false;
    if (!working()) setHold(false);
    if (onStatus) onStatus();
}

bool OverviewSession::pollDue() {
    if (m_pollQueued || (m_inFlight && m_current.poll)) return true;  // this slot is skipped
    if (const std::string why = refusal(); !why.empty()) {
        message(why);
        return false;
    }
    const BlockRead b = TemperatureBlock();
    Job j;
    j.payload = rtu::ReadHoldingRequest(m_pollStation, b.start, b.count);
    // A lost reading is not repeated; the next slot brings a fresh one.
    j.retries = 0;
    j.poll = true;
    j.done = [this, b](const Reply& r) {
        if (r.outcome != Outcome::Ok) {
            message(KV52_TR_NOOP("监视: ") + Failure(r));
            return;
        }
        const auto words = rtu::ReplyWords(r.frame);
        // A reply of the wrong length changes no cell and is not passed on. The loop below reads
        // one word per channel, so it relies on the block covering them all.
        if (words.size() != b.count) return;
        applyWords(b.start, words);
        Temperatures t{};
        // Raw signed tenths, with sensor-error words passed on unfiltered.
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::int16_t>(words[i]);
        // Only the temperatures changed: onReading tells the window so.
        if (onReading) onReading(m_deps.now ? m_deps.now() : WallTime{}, t);
    };
    // Set before run(), which clears it when it takes the job off the queue.
    m_pollQueued = true;
    enqueue(std::move(j));
    run();
    return true;
}

void OverviewSession::drain() {
    m_scheduler.stop();
    m_jobs.clear();
    m_applies.clear();
    m_pollQueued = false;
    // With a request still out, the hold is released by the run() that follows its reply. If that
    // request belonged to a write, its callback finds the Apply gone and does nothing.
    if (!m_inFlight) setHold(false);
}

void OverviewSession::shutdown() {
    m_scheduler.stop();
    m_jobs.clear();
    m_applies.clear();
    m_pollQueued = false;
    // Queue and loops are already empty here, so nothing is left that could be sent after the
    // cancelled request.
    if (m_inFlight) m_deps.line.cancel();
    m_inFlight = false;
    setHold(false);
}

}  // namespace kv52::overview
