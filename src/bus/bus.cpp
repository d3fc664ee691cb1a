#include "bus/bus.h"

#include <algorithm>
#include <cmath>

#include "module/catalog.h"
#include "module/module_block.h"
#include "module/write_plan.h"
#include "rtu/rtu.h"
#include "serial/line_tables.h"

namespace kv52::bus {

// --- AutoTimeout ---

std::uint32_t AutoTimeout::timeoutMs(const LineSettings& line, std::size_t requestBytes) const {
    if (m_fixedMs) return *m_fixedMs;
    return static_cast<std::uint32_t>(
               std::ceil(WireMs(requestBytes, line) + FrameGapMs(line) + m_marginMs)) +
           m_networkMs;
}

std::uint32_t AutoTimeout::timeoutUs(const LineSettings& line, std::size_t requestBytes) const {
    if (m_fixedMs) return 0;
    return static_cast<std::uint32_t>(std::ceil(
        (WireMs(requestBytes, line) + FrameGapMs(line) + m_marginMs + m_networkMs) * 1000));
}

std::uint32_t AutoTimeout::widestMs(const LineSettings& line, std::size_t requestBytes) const {
    if (m_fixedMs) return *m_fixedMs;
    return static_cast<std::uint32_t>(
               std::ceil(WireMs(requestBytes, line) + FrameGapMs(line) + m_widestMarginMs)) +
           m_networkMs;
}

void AutoTimeout::allowNetwork(const NetLineInfo& line) {
    const double roundTripMs = std::ceil(line.roundTripMs);
    m_widestMarginMs = kAdapterMarginMs + NetAllowanceMs(line);
    m_marginMs = std::max(m_marginMs, m_widestMarginMs);
    m_networkMs = std::max(line.minTimeoutMs, static_cast<std::uint32_t>(roundTripMs));
}

void AutoTimeout::observe(const LineSettings& line, std::size_t requestBytes, double firstByteMs) {
    const double excess = firstByteMs - WireMs(requestBytes, line) - FrameGapMs(line);
    m_slowestExcessMs = std::max(m_slowestExcessMs, excess);
    // Narrow only: a wait that let this answer in was wide enough for it.
    m_marginMs = std::min(m_marginMs, std::max(0.0, m_slowestExcessMs) + kSlackMs);
}

void AutoTimeout::observeAtMost(const LineSettings& line, std::size_t requestBytes,
                                double firstByteMs) {
    const double excess = firstByteMs - WireMs(requestBytes, line) - FrameGapMs(line);
    m_marginMs = std::min(m_marginMs, std::max(0.0, excess) + kSlackMs);
}

void AutoTimeout::widen() {
    // Until the next answer: one that comes in time narrows the wait again to what the
    // modules have been measured to take. A module that is often late is measured late on one
    // of its answers that a wider wait lets in, and keeps the wait wide from then on; one late
    // answer (a module or a machine held up once) costs its step back, not the rest of a scan.
    m_marginMs = std::min(m_widestMarginMs, m_marginMs * 2 + kSlackMs);
}

std::vector<long> ModuleRates() {
    BuildLineTables();
    const catalog::Value& baud = catalog::Get(catalog::Id::Baud);
    std::vector<long> rates;
    for (int i = 0; i < static_cast<int>(catalog::EntriesOf(baud).size()); ++i) {
        const int rate = catalog::BaudRateOf(i);
        // 56000 is in the module's list but no rate the serial line can run.
        if (!catalog::IsPickable(baud, i) || BaudToCode(rate) < 0) continue;
        rates.push_back(rate);
    }
    return rates;
}

// --- BusLine ---

namespace {

// A reply of known length ends by its length; silence only ends garbage (a collision) or a
// broken reply, so it may be long: a busy sender pauses inside a reply.
constexpr std::uint32_t kMinSilenceMs = 50;

// The station of a whole frame that ends the bytes, if one does.
std::optional<int> FrameStation(const Bytes& b) {
    for (std::size_t start = 0; start + 4 <= b.size(); ++start)
        if (rtu::CrcOk(b.data() + start, b.size() - start)) return b[start];
    return std::nullopt;
}

// A request on the wire: its payload and the CRC's two bytes.
std::size_t OnWire(const Bytes& payload) { return payload.size() + 2; }

}  // namespace

// A read that comes longer than this after the last look at the port (a driver held up: a
// window's event loop busy drawing, a loaded machine) cannot tell when its first byte came.
constexpr std::uint32_t kMaxLookGapMs = 3;

// The port as the engine sees it, noting when the first byte after each write arrives, and
// whether that time is known: the byte came between the last look and this one. A line that
// echoes puts the request back before any answer to it can come; those bytes are no answer.
class BusLine::Timed final : public ISerialLib {
  public:
    Timed(ISerialLib& to, ITickCounter& ticks) : m_to(to), m_ticks(ticks) {}
    int sio_open(int p) override { return m_to.sio_open(p); }
    int sio_close(int p) override { return m_to.sio_close(p); }
    int sio_ioctl(int p, int b, int m) override { return m_to.sio_ioctl(p, b, m); }
    int sio_flowctrl(int p, int m) override { return m_to.sio_flowctrl(p, m); }
    int sio_DTR(int p, int m) override { return m_to.sio_DTR(p, m); }
    int sio_RTS(int p, int m) override { return m_to.sio_RTS(p, m); }
    long sio_getbaud(int p) override { return m_to.sio_getbaud(p); }
    int sio_read(int p, std::uint8_t* b, int n) override {
        const int got = m_to.sio_read(p, b, n);
        const FineTick now = m_ticks.GetFineTick();
        if (got > 0 && m_written && !m_first) {
            const double at = MsBetween(m_writeTick, now);
            int k = 0;
            if (at < m_answerFromMs)
                while (k < got && m_echoed < m_request.size() && b[k] == m_request[m_echoed]) {
                    ++k;
                    ++m_echoed;
                }
            if (k < got) {
                m_first = at;
                m_firstKnown = MsBetween(m_lastLook, now) <= kMaxLookGapMs;
            }
        }
        m_lastLook = now;
        return got;
    }
    int sio_write(int p, const std::uint8_t* b, int n) override {
        const int w = m_to.sio_write(p, b, n);
        m_writeTick = m_ticks.GetFineTick();
        m_lastLook = m_writeTick;
        m_written = true;
        m_first.reset();
        m_request.assign(b, b + std::max(0, n));
        m_echoed = 0;
        return w;
    }
    int sio_GetWriteTimeouts(int p, std::int32_t& t) override {
        return m_to.sio_GetWriteTimeouts(p, t);
    }
    int sio_SetWriteTimeouts(int p, std::int32_t t) override {
        return m_to.sio_SetWriteTimeouts(p, t);
    }
    // Before each exchange: no answer to its request can begin sooner than `answerFromMs`
    // after it is written (its wire time and the module's turnaround).
    void reset(double answerFromMs) {
        m_written = false;
        m_first.reset();
        m_answerFromMs = answerFromMs;
    }
    std::optional<double> firstByteMs() const { return m_first; }
    // The first byte's time is within a look of when it came.
    bool firstByteKnown() const { return m_first && m_firstKnown; }

  private:
    std::optional<double> m_first;
    bool m_firstKnown = false;
    FineTick m_lastLook;
    ISerialLib& m_to;
    ITickCounter& m_ticks;
    FineTick m_writeTick;
    bool m_written = false;
    Bytes m_request;  // the last written, as its echo would come back
    std::size_t m_echoed = 0;
    double m_answerFromMs = 0;
};

BusLine::BusLine(ISerialLib& lib, ITickCounter& ticks, int port, AutoTimeout& timing,
                 TraceFn verbose)
    : m_timed(std::make_unique<Timed>(lib, ticks)),
      m_ticks(ticks),
      m_port(port),
      m_timing(timing),
      m_verbose(std::move(verbose)) {
    m_steps.setTrace([this](TraceKind k, const Bytes& b) { traced(k, b); });
}

BusLine::~BusLine() = default;

ISerialLib& BusLine::lib() {
    return *m_timed;
}

bool BusLine::setLine(const LineSettings& line) {
    BuildLineTables();
    const int code = BaudToCode(static_cast<std::int32_t>(line.baud));
    if (code < 0 || m_timed->sio_ioctl(m_port, code, LineMode(line)) != SIO_OK) return false;
    m_line = line;
    return true;
}

void BusLine::traced(TraceKind k, const Bytes& b) {
    if (k == TraceKind::Sent) m_sent = true;
    // Stale bytes before the first request, or a whole frame of another station while
    // waiting: an earlier wait ended too soon. (Garbage is ignored too, but fails the CRC.)
    const std::optional<int> station = FrameStation(b);
    if ((k == TraceKind::Flushed && !m_sent) || (k == TraceKind::Ignored && station)) {
        m_lateNow = true;
        if (station) m_late.station = station;
    }
    if (m_verbose) m_verbose(k, b);
}

Task<Reply> BusLine::exchange(Bytes payload, int attempts, std::uint32_t extraMs) {
    const std::size_t requestBytes = OnWire(payload);
    EngineOptions o;
    o.timeoutMs = m_timing.timeoutMs(m_line, requestBytes) + extraMs;
    const std::uint32_t fineUs = m_timing.timeoutUs(m_line, requestBytes);
    o.timeoutUs = fineUs ? fineUs + extraMs * 1000 : 0;
    o.retries = std::max(0, attempts - 1);
    o.line = m_line;
    // The roll call at address 0 is the first request at a new setting, and every module on
    // the line may answer it at once: its answer tells at most how slow a module is, and is
    // garbled as a rule. The line is quiet again once no byte came for longer than an adapter
    // holds bytes back; other garbage may come from a busy sender, which pauses longer.
    const bool rollCall = !payload.empty() && payload[0] == 0;
    const double silentAfterMs =
        FrameGapMs(m_line) + (rollCall ? m_timing.widestMarginMs() : m_timing.marginMs());
    o.silenceMs = std::max<std::uint32_t>(rollCall ? 0 : kMinSilenceMs,
                                          static_cast<std::uint32_t>(std::ceil(silentAfterMs)) + 1);
    m_sent = false;
    m_lateNow = false;
    // The same request again after it met silence: the module may answer both.
    const bool repeat = !m_firstByte && payload == m_lastPayload;
    m_lastPayload = payload;
    const double answerFromMs = WireMs(requestBytes, m_line) + FrameGapMs(m_line);
    m_timed->reset(answerFromMs);
    Reply r = co_await m_steps.transact(std::move(payload), o);
    m_firstByte = m_timed->firstByteMs();
    // An answer to a repeated request may be the late answer to the first one, and one sooner
    // than the request and the turnaround allow certainly is: the module's answer to this one
    // may still come. It is let come and put aside, so that it meets no later request and
    // reads as no late answer. When it comes, the answer taken tells nothing of the
    // turnaround.
    const bool answered = m_firstByte && r.outcome != Outcome::PortError;
    const bool answeredEarlier = answered && *m_firstByte < answerFromMs;
    bool secondAnswer = false;
    if (answeredEarlier || (answered && repeat)) {
        co_await m_steps.pause(m_timing.widestMs(m_line, requestBytes));
        const Bytes second = readWaiting();
        secondAnswer = !second.empty();
        if (m_verbose && secondAnswer) m_verbose(TraceKind::Flushed, second);
    }
    // Bytes that were only another station's late frame are no answer here: they neither
    // count as heard nor tell this station's turnaround.
    if (m_lateNow && r.outcome == Outcome::NoReply) m_firstByte.reset();
    if (m_lateNow) m_timing.widen();
    m_late.seen = m_late.seen || m_lateNow;
    // A turnaround measured through a held-up driver, or on the roll call, is at most the
    // module's; taken as the slowest it would keep every later wait wide for the rest of the
    // scan.
    if (answered && m_firstByte && !answeredEarlier && !secondAnswer) {
        if (m_timed->firstByteKnown() && !rollCall)
            m_timing.observe(m_line, requestBytes, *m_firstByte);
        else
            m_timing.observeAtMost(m_line, requestBytes, *m_firstByte);
    }
    co_return r;
}

Task<bool> BusLine::strayBytesAfterLast() {
    // As long as the widest wait: an answer later than that is one no wait of the scan would
    // have let in either.
    co_await m_steps.pause(m_timing.widestMs(m_line, OnWire(m_lastPayload)));
    const Bytes stray = readWaiting();
    if (stray.empty()) co_return false;
    if (m_verbose) m_verbose(TraceKind::Flushed, stray);
    m_late.seen = true;
    if (const auto station = FrameStation(stray)) m_late.station = station;
    m_timing.widen();
    co_return true;
}

Bytes BusLine::readWaiting() {
    std::uint8_t chunk[256];
    Bytes waiting;
    for (int i = 0; i < 16; ++i) {
        const int n = m_timed->sio_read(m_port, chunk, sizeof chunk);
        if (n <= 0) break;
        waiting.insert(waiting.end(), chunk, chunk + n);
    }
    return waiting;
}

Bytes BlockRequest(int station) {
    return rtu::ReadHoldingRequest(static_cast<std::uint8_t>(station), regs::kModuleBlockStart,
                                   regs::kModuleBlockCount);
}

// --- bus scan ---

namespace {

// Two readings of one module agree in all but the live module temperature.
bool Agree(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i != regs::BlockIndex(regs::kModuleTemp) && a[i] != b[i]) return false;
    return true;
}

constexpr int kReadings = 5;
constexpr std::size_t kIdInBlock = regs::BlockIndex(regs::kRandomId);

struct Probe {
    enum Kind { Nothing, Module, Collision } kind = Nothing;
    std::vector<std::uint16_t> block;
    int portError = 0;
};

// An answer counts when a second reading agrees with it. That reading asks for the random ID
// alone: two modules at one address hold the same station and line settings and differ in
// their IDs (and the live temperature), so their answers garble in the ID's bytes whether the
// whole block is asked or the ID only, and the shorter answer leaves the line sooner. Up to
// five readings are taken; an address where bytes came at least twice but never an answer and
// its agreeing ID is a collision. Bytes that came once only were stray (a late answer of a
// neighbour, noise).
Task<Probe> ProbeStation(BusLine& bus, int station) {
    Probe p;
    std::optional<std::vector<std::uint16_t>> block;  // the last whole answer, to confirm
    int heard = 0;
    bool garbled = false;
    for (int reading = 0; reading < kReadings; ++reading) {
        const bool confirming = block.has_value();
        // A named request: the compiler mishandles a temporary chosen by ?: in a co_await.
        Bytes request = confirming ? rtu::ReadHoldingRequest(static_cast<std::uint8_t>(station),
                                                             regs::kRandomId, 1)
                                   : BlockRequest(station);
        const Reply r = co_await bus.exchange(std::move(request));
        if (r.outcome == Outcome::PortError) {
            p.portError = SIO_IOERROR;
            co_return p;
        }
        // Silence after an answer: the answer came too late or was lost; the wait widens and
        // it breaks nothing.
        if (!bus.heard()) {
            if (reading == 0) co_return p;
            bus.widenWait();
            continue;
        }
        ++heard;
        std::optional<std::vector<std::uint16_t>> words;
        if (r.outcome == Outcome::Ok) words = rtu::ReplyWords(r.frame);
        if (r.outcome == Outcome::Exception) co_return p;  // something else answers there
        if (!words) {
            garbled = true;  // bad bytes: the answer is asked again as it was
        } else if (!confirming) {
            if (words->size() == regs::kModuleBlockCount)
                block = words;
            else
                garbled = true;
        } else if (words->size() == 1 && (*words)[0] == (*block)[kIdInBlock]) {
            p.kind = Probe::Module;
            p.block = *block;
            co_return p;
        } else {
            garbled = true;  // another ID: two answers that differ; the block is asked again
            block.reset();
        }
    }
    // Bytes of an earlier station that came late are no collision here: the sweep steps back.
    if (heard >= 2 && garbled && !bus.lateSeen()) p.kind = Probe::Collision;
    co_return p;
}

constexpr int kMaxStepsBack = 8;
constexpr std::uint32_t kProbeExtraMs = 30;
constexpr std::uint32_t kRollCallExtraMs = 100;

bool Known(const std::vector<FoundModule>& found, int station, long baud) {
    return std::any_of(found.begin(), found.end(), [&](const FoundModule& m) {
        return m.station == station && m.line.baud == baud;
    });
}

}  // namespace

Task<ScanResult> ScanBus(BusLine& bus, ScanPlan plan, ScanObserver observer) {
    ScanResult result;
    const auto lineOf = [&plan](const BusSetting& s) {
        return LineSettings{s.baud, plan.parity, s.stopBits};
    };
    const auto interrupted = [&observer] { return observer.interrupted && observer.interrupted(); };
    const auto modules = [&result] {
        return static_cast<int>(std::count_if(result.found.begin(), result.found.end(),
                                              [](const FoundModule& m) { return !m.collision; }));
    };
    const auto progress = [&](const LineSettings& line, int station) {
        if (observer.progress) observer.progress({line, station, modules()});
    };
    const auto stop = [&](const LineSettings& line, int station) {
        result.complete = false;
        result.stoppedAt = {line, station, modules()};
    };

    // The roll call: every module that hears a setting answers address 0.
    std::vector<BusSetting> sweep;
    for (const long baud : plan.bauds) {
        for (const int stopBits : plan.stops) {
            const BusSetting s{baud, stopBits};
            const LineSettings line = lineOf(s);
            if (interrupted()) {
                stop(line, 0);
                co_return result;
            }
            if (!bus.setLine(line)) {
                result.portError = SIO_FAIL;
                co_return result;
            }
            progress(line, 0);
            if (!plan.rollCall) {
                if (stopBits == plan.namedStop) sweep.push_back(s);
                continue;
            }
            // A second call only when the first met silence: garbled replies are an answer.
            bool heard = false;
            for (int call = 0; call < 2 && !heard; ++call) {
                // A whole rate hangs on it: the second call waits longer.
                const Reply r = co_await bus.exchange(BlockRequest(regs::kBroadcastStation), 1,
                                                      call ? kRollCallExtraMs : 0);
                if (r.outcome == Outcome::PortError) {
                    result.portError = SIO_IOERROR;
                    co_return result;
                }
                heard = bus.heard();
            }
            if (heard || (plan.baudsNamed && stopBits == plan.namedStop)) sweep.push_back(s);
        }
    }

    for (const BusSetting& s : sweep) {
        const LineSettings line = lineOf(s);
        if (!bus.setLine(line)) {
            result.portError = SIO_FAIL;
            co_return result;
        }
        result.swept.push_back(s);
        // Bytes after a wait had ended are most likely the previous station answering late:
        // the margin has been widened, and the sweep steps back to ask it again (a bounded
        // number of times, so a noisy line cannot hold the scan).
        int stepsBack = 0;
        bus.takeLate();  // what the roll call left belongs to no station
        for (int station = plan.first; station <= plan.last; ++station) {
            if (interrupted()) {
                stop(line, station);
                co_return result;
            }
            progress(line, station);
            if (!Known(result.found, station, s.baud)) {
                const Probe p = co_await ProbeStation(bus, station);
                if (p.portError) {
                    result.portError = p.portError;
                    co_return result;
                }
                if (p.kind == Probe::Module || p.kind == Probe::Collision) {
                    result.found.push_back({station, line, p.block, p.kind == Probe::Collision});
                    if (observer.found) observer.found(result.found.back());
                }
            }
            BusLine::Late late = bus.takeLate();
            // The last station has no next one to see its late answer.
            bool stray = false;
            // An answer heard in time leaves nothing to come.
            if (!late.seen && station == plan.last && !bus.heard())
                stray = co_await bus.strayBytesAfterLast();
            if (stray) late = bus.takeLate();
            if (late.seen && stepsBack < kMaxStepsBack) {
                ++stepsBack;
                // Back to the station whose frame came late, else the one before.
                const int back =
                    late.station && *late.station >= plan.first && *late.station <= station
                        ? *late.station
                        : std::max(plan.first, stray ? station : station - 1);
                station = back - 1;  // the loop's ++ asks `back` next
            }
        }
    }
    std::stable_sort(
        result.found.begin(), result.found.end(), [](const FoundModule& a, const FoundModule& b) {
            return a.line.baud != b.line.baud ? a.line.baud < b.line.baud : a.station < b.station;
        });
    co_return result;
}

// --- commission ---

std::vector<Bytes> PlanLineWrites(std::uint8_t station, const std::vector<std::uint16_t>& current,
                                  const CommissionTarget& target) {
    RegisterValues held;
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

std::vector<std::vector<BusSetting>> ResetGroups(const std::vector<long>& rates,
                                                 const AutoTimeout& timing, Parity parity,
                                                 std::uint32_t budgetMs) {
    std::vector<std::vector<BusSetting>> groups(1);
    double used = 0;
    const std::size_t request = OnWire(rtu::WriteSingleRequest(0, regs::kCommReset, 0));
    for (const int stopBits : {1, 2}) {
        for (const long baud : rates) {
            // The wait for the echo, and a millisecond of switching the line.
            const double cost = timing.timeoutMs({baud, parity, stopBits}, request) + 1.0;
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

class Commissioning {
  public:
    Commissioning(BusLine& bus, const CommissionTarget& target, const CommissionOptions& options)
        : bus(bus), target(target), options(options) {}

    Task<CommissionResult> run();

  private:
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
        if (words.size() != regs::kModuleBlockCount) {
            garbled = true;
            continue;
        }
        if (previous && Agree(words, *previous)) {
            h.kind = Heard::Module;
            h.block = std::move(words);
            co_return h;
        }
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
    if (options.applyProfile) {
        const Reply r = co_await options.applyProfile(bus, at);
        if (r.outcome != Outcome::Ok) co_return failed(CommissionResult::ApplyingProfile, r);
    }
    std::vector<Bytes> frames = PlanLineWrites(at, rtu::ReplyWords(current.frame), target);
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
    while (bus.ticks().GetTickCount() - start < 3000) {
        const Reply r = co_await bus.exchange(BlockRequest(target.station), 1, kConfigureExtraMs);
        if (r.outcome == Outcome::PortError) co_return failed(CommissionResult::Confirming, r);
        if (r.outcome != Outcome::Ok) {
            notConfirmed.reply = r;
            notConfirmed.answeredOnce = true;
            notConfirmed.heldOther = false;
            continue;
        }
        std::vector<std::uint16_t> words = rtu::ReplyWords(r.frame);
        const auto block = regs::ModuleBlockOf(words);
        if (block && block->station == target.station && regs::LineOf(*block) == target.line) {
            CommissionResult done;
            done.block = std::move(words);
            co_return done;
        }
        notConfirmed.heldOther = true;
    }
    co_return notConfirmed;
}

Task<CommissionResult> Commissioning::run() {
    // The station must be free on the line.
    if (!bus.setLine(target.line)) co_return portRefused(target.line);
    const Reply taken =
        co_await bus.exchange(BlockRequest(target.station), kConfigureAttempts, kConfigureExtraMs);
    if (taken.outcome == Outcome::PortError) co_return failed(CommissionResult::ReadingLine, taken);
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
                                   return !a.collision && Agree(a.block, h.block);
                               });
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
    for (std::size_t g = 0; g < groups.size(); ++g) {
        CommissionEvent switchOn;
        switchOn.kind = CommissionEvent::SwitchOn;
        switchOn.group = g;
        switchOn.settings = groups[g];
        switchOn.waitMs = options.waitMs;
        tell(switchOn);
        const std::uint32_t start = bus.ticks().GetTickCount();
        while (bus.ticks().GetTickCount() - start < options.waitMs) {
            for (const BusSetting& s : groups[g]) {
                if (options.interrupted()) co_return fail(CommissionResult::Interrupted);
                const LineSettings line{s.baud, Parity::None, s.stopBits};
                if (!bus.setLine(line)) co_return portRefused(line);
                const Reply r = co_await bus.exchange(
                    rtu::WriteSingleRequest(0, regs::kCommReset, options.commands.commReset));
                if (r.outcome == Outcome::PortError)
                    co_return failed(CommissionResult::SendingReset, r);
                if (r.outcome == Outcome::Ok && !r.broadcast) {
                    CommissionEvent e;
                    e.kind = CommissionEvent::ResetTaken;
                    e.line = line;
                    tell(e);
                    co_return co_await configure(regs::kResetLine, regs::kResetStation);
                }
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

Task<CommissionResult> Commission(BusLine& bus, CommissionTarget target,
                                  CommissionOptions options) {
    Commissioning c(bus, target, options);
    co_return co_await c.run();
}

}  // namespace kv52::bus
