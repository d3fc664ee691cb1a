#include "bus/bus_line.h"

#include <algorithm>
#include <cmath>

#include "module/catalog.h"
#include "module/module_block.h"
#include "rtu/rtu.h"
#include "serial/line_tables.h"

namespace kv52::bus {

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

bool BlocksAgree(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i != regs::BlockIndex(regs::kModuleTemp) && a[i] != b[i]) return false;
    return true;
}

}  // namespace kv52::bus
