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

}  // namespace

BusLine::BusLine(ISerialLib& lib, ITickCounter& ticks, int port, AutoTimeout& timing,
                 TraceFn verbose)
    : m_lib(lib), m_ticks(ticks), m_port(port), m_timing(timing), m_verbose(std::move(verbose)) {
    m_steps.setTrace([this](TraceKind k, const Bytes& b) {
        if (m_verbose) m_verbose(k, b);
    });
}

bool BusLine::setLine(const LineSettings& line) {
    BuildLineTables();
    const int code = BaudToCode(static_cast<std::int32_t>(line.baud));
    if (code < 0 || m_lib.sio_ioctl(m_port, code, LineMode(line)) != SIO_OK) return false;
    m_line = line;
    return true;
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
    // The same request again after it met silence: the module may answer both (not after a
    // gateway's word of silence: the gateway settled the first).
    const bool repeat = !m_firstByte && !m_gatewaySilence && payload == m_lastPayload;
    m_lastPayload = payload;
    const double answerFromMs = WireMs(requestBytes, m_line) + FrameGapMs(m_line);
    Reply r = co_await m_steps.transact(std::move(payload), o);
    m_firstByte = r.firstByteMs;
    // A gateway's word that the station is silent is silence, taken at once: no module's bytes,
    // no turnaround of a module, nothing of it to wait for.
    m_gatewaySilence = r.gatewaySilence;
    if (m_gatewaySilence) m_firstByte.reset();
    // Stale bytes before the request, or a whole frame of another station while it waited:
    // an earlier wait ended too soon. (Garbage is passed over too, but fails the CRC.)
    const bool lateNow = r.staleBefore || !r.passedFrames.empty();
    if (r.staleStation) m_late.station = r.staleStation;
    if (!r.passedFrames.empty()) m_late.station = r.passedFrames.back();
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
    if (lateNow && r.outcome == Outcome::NoReply) m_firstByte.reset();
    if (lateNow) m_timing.widen();
    m_late.seen = m_late.seen || lateNow;
    // A turnaround measured through a held-up driver, or on the roll call, is at most the
    // module's; taken as the slowest it would keep every later wait wide for the rest of the
    // scan.
    if (answered && m_firstByte && !answeredEarlier && !secondAnswer) {
        if (r.firstByteTimed && !rollCall)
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
    if (const auto station = rtu::FrameStationAtEnd(stray)) m_late.station = station;
    m_timing.widen();
    co_return true;
}

Bytes BusLine::readWaiting() {
    std::uint8_t chunk[256];
    Bytes waiting;
    for (int i = 0; i < 16; ++i) {
        const int n = m_lib.sio_read(m_port, chunk, sizeof chunk);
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
