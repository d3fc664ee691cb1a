#include "cli/bus.h"

#include <algorithm>
#include <cmath>

#include "module/write_plan.h"
#include "rtu/rtu.h"
#include "serial/line_tables.h"

namespace kv52::cli {

int BitsPerChar(const LineSettings& line) {
    return 1 + 8 + (line.parity == Parity::None ? 0 : 1) + (line.stopBits == 2 ? 2 : 1);
}

double WireMs(std::size_t bytes, const LineSettings& line) {
    return static_cast<double>(bytes) * BitsPerChar(line) * 1000.0 /
           static_cast<double>(std::max(1L, line.baud));
}

double FrameGapMs(const LineSettings& line) {
    return line.baud > 19200 ? 1.75
                             : 3.5 * BitsPerChar(line) * 1000.0 / static_cast<double>(line.baud);
}

std::string LineText(const LineSettings& line) {
    const char parity = line.parity == Parity::Odd ? 'O' : line.parity == Parity::Even ? 'E' : 'N';
    return std::to_string(line.baud) + " 8" + parity + std::to_string(line.stopBits);
}

// --- AutoTimeout ---

std::uint32_t AutoTimeout::timeoutMs(const LineSettings& line, std::size_t requestBytes) const {
    if (m_fixedMs) return *m_fixedMs;
    return static_cast<std::uint32_t>(
               std::ceil(WireMs(requestBytes, line) + FrameGapMs(line) + m_marginMs)) +
           m_networkMs;
}

void AutoTimeout::observe(const LineSettings& line, std::size_t requestBytes,
                          std::uint32_t firstByteMs) {
    const double excess =
        static_cast<double>(firstByteMs) - WireMs(requestBytes, line) - FrameGapMs(line);
    m_slowestExcessMs = std::max(m_slowestExcessMs, excess);
    // Narrow only: a wait that let this answer in was wide enough for it.
    m_marginMs = std::min(m_marginMs, std::max(0.0, m_slowestExcessMs) + kSlackMs);
}

void AutoTimeout::widen() {
    m_marginMs = std::min(kAdapterMarginMs, m_marginMs * 2 + kSlackMs);
    // Later answers must not narrow it back below what was just too little.
    m_slowestExcessMs = std::max(m_slowestExcessMs, m_marginMs - kSlackMs);
}

std::vector<long> ModuleRates() {
    BuildLineTables();
    std::vector<long> rates;
    for (int i = 0; i < static_cast<int>(regs::kBtEntries.size()); ++i) {
        const int rate = regs::BtIndexToRate(i);
        // 43000 is never kept by the module; 56000 is no rate the serial line can run.
        if (rate == 0 || regs::GuardBtIndex(i) != i || BaudToCode(rate) < 0) continue;
        rates.push_back(rate);
    }
    return rates;
}

// --- BusLine ---

namespace {

// A reply of known length ends by its length; silence only ends garbage (a collision) or a
// broken reply, so it may be long: a busy sender pauses inside a reply.
constexpr std::uint32_t kMinSilenceMs = 50;

// How long the end of a sweep listens for a late answer of its last station: once per
// setting, so it can be generous.
constexpr std::uint32_t kStrayWaitMs = 100;

// The station of a whole frame that ends the bytes, if one does.
std::optional<int> FrameStation(const Bytes& b) {
    for (std::size_t start = 0; start + 4 <= b.size(); ++start)
        if (rtu::CrcOk(b.data() + start, b.size() - start)) return b[start];
    return std::nullopt;
}

}  // namespace

// The port as the engine sees it, noting when the first byte after each write arrives.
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
        if (got > 0 && m_written && !m_first) m_first = m_ticks.GetTickCount() - m_writeTick;
        return got;
    }
    int sio_write(int p, const std::uint8_t* b, int n) override {
        const int w = m_to.sio_write(p, b, n);
        m_writeTick = m_ticks.GetTickCount();
        m_written = true;
        m_first.reset();
        return w;
    }
    int sio_GetWriteTimeouts(int p, std::int32_t& t) override {
        return m_to.sio_GetWriteTimeouts(p, t);
    }
    int sio_SetWriteTimeouts(int p, std::int32_t t) override {
        return m_to.sio_SetWriteTimeouts(p, t);
    }
    void reset() {
        m_written = false;
        m_first.reset();
    }
    std::optional<std::uint32_t> firstByteMs() const { return m_first; }

  private:
    std::optional<std::uint32_t> m_first;
    ISerialLib& m_to;
    ITickCounter& m_ticks;
    std::uint32_t m_writeTick = 0;
    bool m_written = false;
};

BusLine::BusLine(ISerialLib& lib, ITickCounter& ticks, ISleeper& sleeper, int port,
                 AutoTimeout& timing, TraceFn verbose)
    : m_timed(std::make_unique<Timed>(lib, ticks)),
      m_ticks(ticks),
      m_sleeper(sleeper),
      m_port(port),
      m_timing(timing),
      m_verbose(std::move(verbose)) {}

BusLine::~BusLine() = default;

bool BusLine::setLine(const LineSettings& line) {
    BuildLineTables();
    const int code = BaudToCode(static_cast<std::int32_t>(line.baud));
    if (code < 0 || m_timed->sio_ioctl(m_port, code, LineMode(line)) != SIO_OK) return false;
    m_line = line;
    return true;
}

Reply BusLine::exchange(const Bytes& payload, int attempts, std::uint32_t extraMs) {
    const std::size_t requestBytes = payload.size() + 2;
    EngineOptions o;
    o.timeoutMs = m_timing.timeoutMs(m_line, requestBytes) + extraMs;
    o.retries = std::max(0, attempts - 1);
    o.baud = m_line.baud;
    o.silenceMs = std::max<std::uint32_t>(
        kMinSilenceMs,
        static_cast<std::uint32_t>(std::ceil(FrameGapMs(m_line) + m_timing.marginMs())) + 1);
    Transactor t(*m_timed, m_ticks, m_sleeper, m_port, o);
    bool late = false;
    bool sent = false;
    t.setTrace([this, &sent, &late](TraceKind k, const Bytes& b) {
        if (k == TraceKind::Sent) sent = true;
        // Stale bytes before the first request, or a whole frame of another station while
        // waiting: an earlier wait ended too soon. (Garbage is ignored too, but fails the CRC.)
        const std::optional<int> station = FrameStation(b);
        if ((k == TraceKind::Flushed && !sent) || (k == TraceKind::Ignored && station)) {
            late = true;
            if (station) m_late.station = station;
        }
        if (m_verbose) m_verbose(k, b);
    });
    m_timed->reset();
    Reply r = t.transact(payload);
    m_firstByte = m_timed->firstByteMs();
    if (late) m_timing.widen();
    m_late.seen = m_late.seen || late;
    if (m_firstByte && r.outcome != Outcome::PortError)
        m_timing.observe(m_line, requestBytes, *m_firstByte);
    return r;
}

bool BusLine::strayBytesAfterLast() {
    m_sleeper.sleepMs(kStrayWaitMs);
    std::uint8_t chunk[256];
    Bytes stray;
    for (int i = 0; i < 16; ++i) {
        const int n = m_timed->sio_read(m_port, chunk, sizeof chunk);
        if (n <= 0) break;
        stray.insert(stray.end(), chunk, chunk + n);
    }
    if (stray.empty()) return false;
    if (m_verbose) m_verbose(TraceKind::Flushed, stray);
    m_late.seen = true;
    if (const auto station = FrameStation(stray)) m_late.station = station;
    m_timing.widen();
    return true;
}

// --- bus scan ---

namespace {

Bytes BlockRequest(int station) {
    return rtu::ReadHoldingRequest(static_cast<std::uint8_t>(station), regs::kModuleBlockStart,
                                   regs::kModuleBlockCount);
}

// Two readings of one module agree in all but the live module temperature.
bool Agree(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i != regs::kModuleTemp - regs::kModuleBlockStart && a[i] != b[i]) return false;
    return true;
}

constexpr int kReadings = 5;

struct Probe {
    enum Kind { Nothing, Module, Collision } kind = Nothing;
    std::vector<std::uint16_t> block;
    int portError = 0;
};

// An answer counts when a second reading agrees with it. Up to five readings are taken; an
// address where bytes came at least twice but never two agreeing answers is a collision. Bytes
// that came once only were stray (a late answer of a neighbour, noise).
Probe ProbeStation(BusLine& bus, int station) {
    Probe p;
    std::optional<std::vector<std::uint16_t>> previous;
    int heard = 0;
    bool garbled = false;
    for (int reading = 0; reading < kReadings; ++reading) {
        const Reply r = bus.exchange(BlockRequest(station));
        if (r.outcome == Outcome::PortError) {
            p.portError = SIO_IOERROR;
            return p;
        }
        // Silence after an answer: the answer came too late or was lost; the wait widens and
        // it breaks nothing.
        if (!bus.heard()) {
            if (reading == 0) return p;
            bus.widenWait();
            continue;
        }
        ++heard;
        std::optional<std::vector<std::uint16_t>> words;
        if (r.outcome == Outcome::Ok) words = rtu::ReplyWords(r.frame);
        if (r.outcome == Outcome::Exception) return p;  // something else answers there
        if (words && previous && Agree(*words, *previous)) {
            p.kind = Probe::Module;
            p.block = *words;
            return p;
        }
        garbled = garbled || !words || previous;  // bad bytes, or two answers that differ
        if (words) previous = words;
    }
    // Bytes of an earlier station that came late are no collision here: the sweep steps back.
    if (heard >= 2 && garbled && !bus.lateSeen()) p.kind = Probe::Collision;
    return p;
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

ScanResult ScanBus(BusLine& bus, const ScanPlan& plan, const std::function<bool()>& interrupted,
                   const std::function<void(const ScanProgress&)>& progress) {
    ScanResult result;
    const auto lineOf = [&plan](const BusSetting& s) {
        return LineSettings{s.baud, plan.parity, s.stopBits};
    };
    const auto stop = [&](const LineSettings& line, int station) {
        result.complete = false;
        result.stoppedAt = LineText(line) + (station ? ", station " + std::to_string(station)
                                                     : std::string(", address 0"));
        return result;
    };
    const auto modules = [&result] {
        return static_cast<int>(std::count_if(result.found.begin(), result.found.end(),
                                              [](const FoundModule& m) { return !m.collision; }));
    };

    // The roll call: every module that hears a setting answers address 0.
    std::vector<BusSetting> sweep;
    for (const long baud : plan.bauds) {
        for (const int stopBits : plan.stops) {
            const BusSetting s{baud, stopBits};
            const LineSettings line = lineOf(s);
            if (interrupted()) return stop(line, 0);
            if (!bus.setLine(line)) {
                result.portError = SIO_FAIL;
                return result;
            }
            if (progress) progress({line, 0, modules()});
            if (!plan.rollCall) {
                if (stopBits == plan.namedStop) sweep.push_back(s);
                continue;
            }
            // A second call only when the first met silence: garbled replies are an answer.
            bool heard = false;
            for (int call = 0; call < 2 && !heard; ++call) {
                // A whole rate hangs on it: the second call waits longer.
                if (bus.exchange(BlockRequest(regs::kBroadcastStation), 1,
                                 call ? kRollCallExtraMs : 0)
                        .outcome == Outcome::PortError) {
                    result.portError = SIO_IOERROR;
                    return result;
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
            return result;
        }
        result.swept.push_back(s);
        const auto probe = [&](int station) {
            if (Known(result.found, station, s.baud)) return 0;
            const Probe p = ProbeStation(bus, station);
            if (p.portError) return p.portError;
            if (p.kind == Probe::Module || p.kind == Probe::Collision)
                result.found.push_back({station, line, p.block, p.kind == Probe::Collision});
            return 0;
        };
        // Bytes after a wait had ended are most likely the previous station answering late:
        // the margin has been widened, and the sweep steps back to ask it again (a bounded
        // number of times, so a noisy line cannot hold the scan).
        int stepsBack = 0;
        bus.takeLate();  // what the roll call left belongs to no station
        for (int station = plan.first; station <= plan.last; ++station) {
            if (interrupted()) return stop(line, station);
            if (progress) progress({line, station, modules()});
            if ((result.portError = probe(station))) return result;
            BusLine::Late late = bus.takeLate();
            // The last station has no next one to see its late answer.
            const bool stray = !late.seen && station == plan.last && bus.strayBytesAfterLast();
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
    return result;
}

// --- commission ---

std::uint16_t BaudIndexOf(long baud) {
    return static_cast<std::uint16_t>(std::max(0, regs::BtRateToIndex(static_cast<int>(baud))));
}

std::uint16_t StopIndexOf(int stopBits) {
    return stopBits == 2 ? 2 : 0;
}

std::uint16_t ParityIndexOf(Parity parity) {
    return static_cast<std::uint16_t>(parity);
}

std::vector<Bytes> PlanLineWrites(std::uint8_t station, const std::vector<std::uint16_t>& current,
                                  const CommissionTarget& target) {
    RegisterValues held;
    for (std::size_t i = 0; i < current.size(); ++i)
        held[static_cast<std::uint16_t>(regs::kModuleBlockStart + i)] = current[i];
    const RegisterValues wanted = {
        {regs::kStation, static_cast<std::uint16_t>(target.station)},
        {regs::kBaudIndex, BaudIndexOf(target.line.baud)},
        {regs::kStopIndex, StopIndexOf(target.line.stopBits)},
        {regs::kParityIndex, ParityIndexOf(target.line.parity)},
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
    const std::size_t request = rtu::WriteSingleRequest(0, regs::kCommReset, 0).size() + 2;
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

std::string SettingsText(const std::vector<BusSetting>& settings) {
    std::string t;
    for (const BusSetting& s : settings)
        t += (t.empty() ? "" : ", ") + std::to_string(s.baud) + "/" + std::to_string(s.stopBits);
    return t;
}

struct Commissioning {
    BusLine& bus;
    const CommissionTarget& target;
    const CommissionOptions& options;
    ITickCounter& ticks;
    const Say& say;

    CommissionResult fail(CommissionResult::Kind kind, std::string detail,
                          int portError = 0) const {
        CommissionResult r;
        r.kind = kind;
        r.detail = std::move(detail);
        r.portError = portError;
        return r;
    }

    CommissionResult failed(const std::string& what, const Reply& r) const {
        return fail(CommissionResult::Failed, what + ": " + r.detail,
                    r.outcome == Outcome::PortError ? SIO_IOERROR : 0);
    }

    // The address the module answers at now, from its identification block (read at 0).
    std::optional<int> answersAt(const LineSettings& line) {
        if (!bus.setLine(line)) return std::nullopt;
        std::vector<std::uint16_t> ident;
        // No race here: a little longer than a scan's wait, for a busy line or machine.
        const Reply r = bus.exchange(
            rtu::ReadHoldingRequest(0, regs::kIdentBase, regs::kIdentCount), 1, kProbeExtraMs);
        if (r.outcome != Outcome::Ok) return std::nullopt;
        ident = rtu::ReplyWords(r.frame);
        if (ident.size() != regs::kIdentCount || ident[0] != regs::kIdentMaker ||
            ident[1] != regs::kIdentModel)
            return std::nullopt;
        return ident[4];
    }

    // The module answers at `line` and `station`: its line settings, the profile, a restart,
    // then a reading at the new settings.
    CommissionResult configure(const LineSettings& line, int station) {
        const auto at = static_cast<std::uint8_t>(station);
        bus.setLine(line);
        const Reply current = bus.exchange(BlockRequest(at), kConfigureAttempts, kConfigureExtraMs);
        if (current.outcome != Outcome::Ok)
            return failed("reading the module at " + LineText(line), current);
        if (options.applyProfile) {
            const Reply r = options.applyProfile(bus, at);
            if (r.outcome != Outcome::Ok) return failed("applying the profile", r);
        }
        for (const Bytes& frame : PlanLineWrites(at, rtu::ReplyWords(current.frame), target)) {
            const Reply r = bus.exchange(frame, kConfigureAttempts, kConfigureExtraMs);
            if (r.outcome != Outcome::Ok) return failed("writing the line settings", r);
        }
        // Once: a module whose echo came late has restarted already and would not hear a
        // second one. Silence is left to the reading at the new settings to judge.
        const Reply restart = bus.exchange(
            rtu::WriteSingleRequest(at, regs::kRestart, regs::kRestartValue), 1, kConfigureExtraMs);
        if (restart.outcome != Outcome::Ok && restart.outcome != Outcome::NoReply)
            return failed("restarting the module", restart);
        say("restarting the module at station " + std::to_string(target.station) + ", " +
            LineText(target.line));

        if (!bus.setLine(target.line))
            return fail(CommissionResult::Failed, "the port refused " + LineText(target.line),
                        SIO_FAIL);
        // The module takes a moment to start again.
        const std::uint32_t start = ticks.GetTickCount();
        const std::vector<std::uint16_t> want = {
            static_cast<std::uint16_t>(target.station), BaudIndexOf(target.line.baud),
            StopIndexOf(target.line.stopBits), ParityIndexOf(target.line.parity)};
        std::string seen = "no reply";
        while (ticks.GetTickCount() - start < 3000) {
            const Reply r = bus.exchange(BlockRequest(target.station), 1, kConfigureExtraMs);
            if (r.outcome == Outcome::PortError) return failed("confirming", r);
            if (r.outcome != Outcome::Ok) {
                seen = r.detail;
                continue;
            }
            const std::vector<std::uint16_t> block = rtu::ReplyWords(r.frame);
            const std::vector<std::uint16_t> got = {block[0], block[1], block[4], block[5]};
            if (got == want) {
                CommissionResult done;
                done.block = block;
                return done;
            }
            seen = "it holds other settings";
        }
        return fail(CommissionResult::NotConfirmed, "the module does not answer at station " +
                                                        std::to_string(target.station) + ", " +
                                                        LineText(target.line) + " (" + seen + ")");
    }

    CommissionResult run() {
        // The station must be free on the line.
        if (!bus.setLine(target.line))
            return fail(CommissionResult::Failed, "the port refused " + LineText(target.line),
                        SIO_FAIL);
        const Reply taken =
            bus.exchange(BlockRequest(target.station), kConfigureAttempts, kConfigureExtraMs);
        if (taken.outcome == Outcome::PortError) return failed("reading the line", taken);
        if (bus.heard()) {
            CommissionResult r = fail(CommissionResult::StationTaken,
                                      "station " + std::to_string(target.station) +
                                          " already answers at " + LineText(target.line));
            if (taken.outcome == Outcome::Ok) r.block = rtu::ReplyWords(taken.frame);
            return r;
        }

        // A module that answers at any setting is set directly.
        const std::vector<long> rates = ModuleRates();
        for (const int stopBits : {1, 2}) {
            for (const long baud : rates) {
                if (options.interrupted()) return fail(CommissionResult::Interrupted, "");
                const LineSettings line{baud, Parity::None, stopBits};
                if (const auto at = answersAt(line)) {
                    say("the module answers at " + LineText(line) + ", station " +
                        std::to_string(*at));
                    return configure(line, *at);
                }
            }
        }

        // Otherwise the communication reset within its 2 s after power-up.
        const auto groups = ResetGroups(rates, bus.timing(), Parity::None, options.windowBudgetMs);
        if (groups.size() > 1)
            say("one power-up is too short to try every rate and stop-bit setting; kv52ctl "
                "asks for " +
                std::to_string(groups.size()) + " power-ups");
        const Bytes reset = rtu::WriteSingleRequest(0, regs::kCommReset, regs::kCommResetValue);
        for (std::size_t g = 0; g < groups.size(); ++g) {
            say(std::string(g == 0 ? "no module answers; switch the module on now (off and on "
                                     "again if it is on)"
                                   : "switch the module off and on again now") +
                "; kv52ctl sends the communication reset at " + SettingsText(groups[g]) +
                " (rate/stop bits) for " + std::to_string(options.waitMs / 1000) + " s");
            const std::uint32_t start = ticks.GetTickCount();
            while (ticks.GetTickCount() - start < options.waitMs) {
                for (const BusSetting& s : groups[g]) {
                    if (options.interrupted()) return fail(CommissionResult::Interrupted, "");
                    const LineSettings line{s.baud, Parity::None, s.stopBits};
                    if (!bus.setLine(line))
                        return fail(CommissionResult::Failed, "the port refused " + LineText(line),
                                    SIO_FAIL);
                    const Reply r = bus.exchange(reset);
                    if (r.outcome == Outcome::PortError) return failed("sending the reset", r);
                    if (r.outcome == Outcome::Ok && !r.broadcast) {
                        say("the module took the communication reset at " + LineText(line) +
                            ": station 1, 9600 8N1");
                        return configure({9600, Parity::None, 1}, regs::kStationMin);
                    }
                    if (r.outcome == Outcome::Exception) {
                        // It hears this setting but its window has passed.
                        if (const auto at = answersAt(line)) {
                            say("the module answers at " + LineText(line) + ", station " +
                                std::to_string(*at) + " (its 2 s window has passed)");
                            return configure(line, *at);
                        }
                        return fail(CommissionResult::WindowMissed,
                                    "the module refused the communication reset at " +
                                        LineText(line) +
                                        ": its 2 s window after power-up had "
                                        "passed");
                    }
                }
            }
            if (g + 1 < groups.size())
                say("no echo at " + SettingsText(groups[g]) +
                    " within the module's 2 s window; the next settings need another power-up");
        }
        return fail(CommissionResult::NoModule, "no module appeared within " +
                                                    std::to_string(options.waitMs / 1000) +
                                                    " s at any rate and stop-bit setting");
    }
};

}  // namespace

CommissionResult Commission(BusLine& bus, const CommissionTarget& target,
                            const CommissionOptions& options, ITickCounter& ticks, const Say& say) {
    return Commissioning{bus, target, options, ticks, say}.run();
}

}  // namespace kv52::cli
