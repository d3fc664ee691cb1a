#include "rtu/transaction.h"

#include <algorithm>
#include <cmath>

#include "wire/line.h"
#include "rtu/rtu.h"

namespace kv52::rtu {

namespace {

bool StationOk(std::uint8_t got, std::uint8_t asked) {
    return asked == 0 || got == asked;
}

Reply Judge(const Bytes& request, Bytes frame) {
    Reply r;
    const ReplyCheck check = CheckReply(request, frame);
    r.frame = std::move(frame);
    r.outcome = check.kind == ReplyCheck::Exception ? Outcome::Exception
                : check.kind == ReplyCheck::Bad     ? Outcome::BadReply
                                                    : Outcome::Ok;
    r.exceptionCode = check.exceptionCode;
    r.detail = check.detail;
    if (r.outcome == Outcome::Exception && IsGatewaySilence(r.exceptionCode)) {
        r.outcome = Outcome::NoReply;
        r.gatewaySilence = true;
        r.detail = "the gateway answered: " + r.detail + " (exception " +
                   codec::GetHEXString({static_cast<std::uint8_t>(r.exceptionCode)}) + ")";
    }
    return r;
}

// A frame that answers the request's function (or its exception form) starting at `s`: its
// length, or 0 while its header does not tell it yet; `whole` when all of it is in buf.
struct Candidate {
    std::size_t length = 0;
    bool whole = false;
};

std::optional<Candidate> CandidateAt(const Bytes& buf, std::size_t s, std::uint8_t fc,
                                     bool atSilence) {
    if (s + 1 >= buf.size() || (buf[s + 1] != fc && buf[s + 1] != (fc | kExceptionBit)))
        return std::nullopt;
    const Length expected = ExpectedReplyLength(buf.data() + s, buf.size() - s);
    if (expected.kind == Length::NeedMore) return Candidate{};
    if (expected.kind == Length::Unknown)
        return atSilence ? std::optional<Candidate>(Candidate{buf.size() - s, true})
                         : std::optional<Candidate>(Candidate{});
    return Candidate{expected.bytes, buf.size() - s >= expected.bytes};
}

}  // namespace

FrameSearch FindReply(const Bytes& buf, const Bytes& request, bool atSilence) {
    FrameSearch out;
    if (request.size() < 2) return out;
    const std::uint8_t fc = request[1];
    for (std::size_t s = 0; s + 1 < buf.size(); ++s) {
        const std::optional<Candidate> c = CandidateAt(buf, s, fc, atSilence);
        if (!c || c->length == 0) continue;
        if (!c->whole) {
            // The first header is the reply's; later ones are its data bytes read as headers.
            if (out.begun == 0) out.begun = c->length;
            continue;
        }
        if (!CrcOk(buf.data() + s, c->length)) continue;
        out.start = s;
        out.length = c->length;
        out.begun = 0;
        out.kind = StationOk(buf[s], request[0]) ? FrameSearch::Found : FrameSearch::Foreign;
        if (out.kind == FrameSearch::Found || request[0] == 0) return out;
        // Another station's frame may be noise that, with the head of this station's reply,
        // passes the CRC by chance (one in 65536): a frame of this station that begins inside
        // it and passes the CRC is the reply; while such a frame is still coming, wait for it.
        for (std::size_t t = s + 1; t < s + c->length; ++t) {
            if (buf[t] != request[0]) continue;
            const std::optional<Candidate> own = CandidateAt(buf, t, fc, atSilence);
            if (!own) continue;
            if (own->length == 0 || !own->whole) {
                if (atSilence) continue;
                out = FrameSearch{};
                out.begun = own->length;
                return out;
            }
            if (!CrcOk(buf.data() + t, own->length)) continue;
            out.kind = FrameSearch::Found;
            out.start = t;
            out.length = own->length;
            return out;
        }
        return out;
    }
    return out;
}

namespace {

double TimeoutMs(const EngineOptions& o) {
    return o.timeoutUs ? o.timeoutUs / 1000.0 : static_cast<double>(o.timeoutMs);
}

}  // namespace

Exchange::Exchange(ISerialLib& lib, ITickCounter& ticks, int port, const EngineOptions& options,
                   const TraceFn& trace, LineState& line)
    : m_lib(lib), m_ticks(ticks), m_port(port), m_options(options), m_trace(trace), m_line(line) {}

std::optional<int> FrameStationAtEnd(const Bytes& b) {
    for (std::size_t start = 0; start + 4 <= b.size(); ++start)
        if (CrcOk(b.data() + start, b.size() - start)) return b[start];
    return std::nullopt;
}

void Exchange::flush() {
    Bytes stale;
    std::uint8_t chunk[1024];
    // Bounded, so a line that never stops talking cannot hold the tool here.
    for (int i = 0; i < 64; ++i) {
        const int n = m_lib.sio_read(m_port, chunk, sizeof chunk);
        if (n <= 0) break;
        stale.insert(stale.end(), chunk, chunk + n);
    }
    if (!stale.empty()) {
        // The line carried them just now (a late answer): the request that follows leaves it
        // quiet 3.5 characters after them, as after any frame.
        const std::optional<int> station = FrameStationAtEnd(stale);
        m_line.heardAt = m_ticks.GetFineTick();
        m_line.heardFrom = station.value_or(-1);
        // Before the first attempt they came after the exchange before had ended; before a
        // retry they are this exchange's own.
        if (m_attempt <= 1) {
            m_stale = true;
            if (station) m_staleStation = station;
        }
    }
    trace(TraceKind::Flushed, stale);
}

void Exchange::ignore(const Bytes& bytes) {
    if (const auto station = FrameStationAtEnd(bytes)) m_passed.push_back(*station);
    trace(TraceKind::Ignored, bytes);
}

void Exchange::noteFirstByte(const std::uint8_t* bytes, int n, FineTick now) {
    if (n > 0 && !m_firstMs) {
        const double at = MsBetween(m_writtenAt, now);
        // No answer can begin before the request and the module's turnaround have passed:
        // bytes before then that repeat the request are its echo.
        const LineSettings& line = m_options.line;
        const double answerFromMs = WireMs(m_frame.size(), line) + FrameGapMs(line);
        int k = 0;
        if (at < answerFromMs)
            while (k < n && m_echoed < m_frame.size() && bytes[k] == m_frame[m_echoed]) {
                ++k;
                ++m_echoed;
            }
        if (k < n) {
            m_firstMs = at;
            m_firstTimed = MsBetween(m_lastLook, now) <= kMaxLookGapMs;
        }
    }
    m_lastLook = now;
}

void Exchange::begin(const Bytes& payload) {
    m_payload = payload;
    m_attempt = 0;
    m_stale = false;
    m_staleStation.reset();
    m_passed.clear();
    flush();
    if (sendInMs(m_ticks.GetFineTick()) <= 0) send();
}

double QuietInMs(const LineState& state, const LineSettings& line, int station, FineTick now) {
    if (!state.heardAt || state.heardFrom == station) return 0;
    return FrameGapMs(line) - MsBetween(*state.heardAt, now);
}

double Exchange::sendInMs(FineTick now) const {
    return QuietInMs(m_line, m_options.line, m_payload[0], now);
}

void Exchange::send() {
    ++m_attempt;
    m_sendFailure.reset();
    m_buf.clear();
    flush();
    m_frame = codec::AppendCRC(m_payload);
    m_echoTaken = false;
    m_firstMs.reset();
    m_echoed = 0;
    const Bytes& frame = m_frame;
    const int w = m_lib.sio_write(m_port, frame.data(), static_cast<int>(frame.size()));
    m_writtenAt = m_ticks.GetFineTick();
    m_lastLook = m_writtenAt;
    trace(TraceKind::Sent, frame);
    if (w != static_cast<int>(frame.size())) {
        Reply r;
        r.outcome = Outcome::PortError;
        r.detail = w < 0 ? std::string("writing to the port failed: ") + SioErrorText(w)
                         : "the port took only part of the request";
        m_sendFailure = std::move(r);
        return;
    }
    m_t0 = m_ticks.GetFineTick();
    m_lastByte = m_t0;
    m_heard = false;
    m_begun = 0;
}

std::optional<Reply> Exchange::poll() {
    if (sendDue()) {
        flush();
        if (sendInMs(m_ticks.GetFineTick()) > 0) return std::nullopt;
        send();
    }
    if (m_sendFailure) {
        Reply failure = std::move(*m_sendFailure);
        m_sendFailure.reset();
        return settle(std::move(failure));
    }
    std::optional<Reply> attempt = pollOnce();
    if (!attempt) return std::nullopt;
    return settle(std::move(*attempt));
}

std::optional<Reply> Exchange::settle(Reply r) {
    r.attempts = m_attempt;
    r.firstByteMs = m_firstMs;
    r.firstByteTimed = m_firstMs && m_firstTimed;
    r.echoSeen = m_echoTaken || (!m_frame.empty() && m_echoed == m_frame.size());
    r.staleBefore = m_stale;
    r.staleStation = m_staleStation;
    r.passedFrames = m_passed;
    if (m_heard) {
        m_line.heardAt = m_lastByte;
        m_line.heardFrom =
            r.outcome == Outcome::Ok || r.outcome == Outcome::Exception ? r.frame.front() : -1;
    }
    if (r.outcome != Outcome::NoReply && r.outcome != Outcome::BadReply) return r;
    if (r.outcome == Outcome::NoReply && !r.gatewaySilence && IsBroadcastWrite(m_payload)) {
        r.outcome = Outcome::Ok;
        r.broadcast = true;
        return r;
    }
    if (m_attempt >= 1 + std::max(0, m_options.retries)) return r;
    send();
    if (m_sendFailure) return poll();
    return std::nullopt;
}

std::optional<Reply> Exchange::pollOnce() {
    // A long reply at a slow rate needs its wire time on top of the response time-out.
    const std::uint32_t cap =
        m_options.timeoutMs +
        static_cast<std::uint32_t>(std::ceil(WireMs(kMaxFrame, m_options.line))) +
        m_options.silenceMs;

    Reply r;
    std::uint8_t chunk[1024];
    const int n = m_lib.sio_read(m_port, chunk, sizeof chunk);
    const FineTick now = m_ticks.GetFineTick();
    noteFirstByte(chunk, n, now);
    if (n < 0) {
        r.outcome = Outcome::PortError;
        r.detail = std::string("reading from the port failed: ") + SioErrorText(n);
        return r;
    }
    if (n > 0) {
        m_buf.insert(m_buf.end(), chunk, chunk + n);
        m_lastByte = now;
        m_heard = true;
    }
    const bool silent = !m_buf.empty() && MsBetween(m_lastByte, now) > m_options.silenceMs;
    // A line that echoes what is sent puts the request back on the line before any answer to
    // it, so a frame in front of the echo was there before the request: a late answer to an
    // earlier one, never this request's reply. A read's echo cannot pass for its reply, so
    // finding it tells that the line echoes; from then on no reply is taken before the echo.
    // (A write's echo and its reply are the same bytes, so a write teaches nothing.)
    if (!m_echoTaken) {
        const auto echo = std::search(m_buf.begin(), m_buf.end(), m_frame.begin(), m_frame.end());
        if (echo != m_buf.end() && m_payload[1] == kReadHolding) m_line.echoes = true;
        if (echo != m_buf.end() && m_line.echoes) {
            const auto end = echo + static_cast<long>(m_frame.size());
            ignore(Bytes(m_buf.begin(), echo));
            m_buf.erase(m_buf.begin(), end);
            m_echoTaken = true;
        }
    }
    const bool awaitingEcho = m_line.echoes && !m_echoTaken;
    FrameSearch found = awaitingEcho ? FrameSearch{} : FindReply(m_buf, m_payload, silent);
    while (found.kind == FrameSearch::Foreign) {
        const auto end = m_buf.begin() + static_cast<long>(found.start + found.length);
        ignore(Bytes(m_buf.begin(), end));
        m_buf.erase(m_buf.begin(), end);
        found = FindReply(m_buf, m_payload, silent);
    }
    m_begun = found.kind == FrameSearch::NeedMore ? found.begun : 0;
    if (found.kind == FrameSearch::Found) {
        const auto first = m_buf.begin() + static_cast<long>(found.start);
        ignore(Bytes(m_buf.begin(), first));
        Bytes reply(first, first + static_cast<long>(found.length));
        trace(TraceKind::Received, reply);
        return Judge(m_payload, std::move(reply));
    }
    const double elapsed = MsBetween(m_t0, now);
    if (m_buf.empty()) {
        if (elapsed >= TimeoutMs(m_options)) {
            r.outcome = Outcome::NoReply;
            r.detail = "no reply within " + std::to_string(m_options.timeoutMs) + " ms";
            return r;
        }
    } else if (silent || elapsed > cap) {
        ignore(m_buf);
        r.outcome = Outcome::BadReply;
        r.detail = "no valid reply (CRC error or incomplete frame, " +
                   std::to_string(m_buf.size()) + " bytes: " + codec::GetHEXString(m_buf) + ")";
        return r;
    }
    return std::nullopt;
}

double Exchange::dueInMs(FineTick now) const {
    const LineSettings line = m_options.line;
    const double dueMs =
        WireMs(m_payload.size() + 2, line) + FrameGapMs(line) + WireMs(m_begun, line);
    return dueMs - MsBetween(m_t0, now);
}

double Exchange::firstByteDueInMs(FineTick now) const {
    const LineSettings line = m_options.line;
    const double dueMs = WireMs(m_frame.size() + 1, line) + FrameGapMs(line);
    return dueMs - MsBetween(m_t0, now);
}

std::uint32_t Exchange::nextPollMs() const {
    const std::uint32_t base = std::max<std::uint32_t>(1, m_options.pollMs);
    if (sendDue())
        return std::max(base, static_cast<std::uint32_t>(
                                  std::ceil(std::max(0.0, sendInMs(m_ticks.GetFineTick())))));
    if (m_sendFailure || m_begun == 0) return base;
    const FineTick now = m_ticks.GetFineTick();
    // With whole-millisecond ticks the time since the write is known to within one.
    const double left = dueInMs(now);
    if (left < -1.0) return base;  // overdue: the sender is late, poll at the usual pace
    if (left < 1.5) return 0;
    // A reply that stops half-way is judged by its silence, counted from the poll that saw
    // its last byte: waits of a quarter of the silence keep that judgement close to the rule.
    const double silentIn = m_options.silenceMs + 1 - MsBetween(m_lastByte, now);
    const std::uint32_t wait =
        std::min({static_cast<std::uint32_t>(left - 0.5), m_options.silenceMs / 4,
                  silentIn > 0 ? static_cast<std::uint32_t>(silentIn) : UINT32_MAX});
    return std::max(wait, base);
}

std::uint32_t Exchange::nextWaitUs() const {
    const double base = std::max<std::uint32_t>(1, m_options.pollMs);
    double wait = base;
    if (sendDue()) {
        wait = sendInMs(m_ticks.GetFineTick());
    } else if (!m_sendFailure) {
        const FineTick now = m_ticks.GetFineTick();
        // Until a moment is due, then often for a little while: a sender a fraction of a
        // millisecond late is not left waiting for a whole poll.
        const auto lookFrom = [&wait](double left) {
            constexpr double kLookOftenForMs = 2.0;
            constexpr double kOftenMs = 0.1;
            if (left > 0)
                wait = std::min(wait, left);
            else if (left > -kLookOftenForMs)
                wait = std::min(wait, kOftenMs);
        };
        if (m_buf.empty()) wait = std::min(wait, TimeoutMs(m_options) - MsBetween(m_t0, now));
        if (m_begun == 0) {
            // The moment an answer's first byte can be there, so the time it came is known to
            // a fraction of a millisecond (the bus scan narrows its waits to it), and its
            // header, which tells its length, is seen as soon as it is whole.
            lookFrom(firstByteDueInMs(now));
        } else {
            // The moment the reply under way can be whole.
            lookFrom(dueInMs(now));
        }
        if (!m_buf.empty())
            wait = std::min(wait, m_options.silenceMs + 1 - MsBetween(m_lastByte, now));
    }
    constexpr double kShortestMs = 0.05;
    return static_cast<std::uint32_t>(std::ceil(std::max(wait, kShortestMs) * 1000));
}

AsyncTransactor::AsyncTransactor(ISerialLib& lib, ITickCounter& ticks, ITimer& timer, int port,
                                 EngineOptions options)
    : m_lib(lib),
      m_ticks(ticks),
      m_timer(timer),
      m_port(port),
      m_options(options),
      m_running(options),
      m_sub(timer, [this] { tick(); }) {}

AsyncTransactor::~AsyncTransactor() {
    cancel();
}

bool AsyncTransactor::start(const Bytes& payload, Done done) {
    if (busy() || payload.size() < 2) return false;
    m_running = m_options;
    m_done = std::move(done);
    m_exchange = std::make_unique<Exchange>(m_lib, m_ticks, m_port, m_running, m_trace, m_line);
    m_exchange->begin(payload);
    setNextWait();
    m_timer.setEnabled(true);  // a disabled timer counts from zero when enabled
    return true;
}

void AsyncTransactor::setNextWait() {
    // A timer finer than a millisecond waits as the blocking form sleeps, each wait counted
    // from now.
    if (m_timer.finerThanMs()) {
        m_timer.setIntervalUs(m_exchange->nextWaitUs());
        return;
    }
    // A new interval counts from now; an unchanged one keeps the timer's rhythm.
    const int next = static_cast<int>(m_exchange->nextPollMs());
    if (next != m_timer.interval()) m_timer.setInterval(next);
}

void AsyncTransactor::cancel() {
    if (!m_exchange) return;
    m_exchange.reset();
    m_done = nullptr;
    m_timer.setEnabled(false);
}

void AsyncTransactor::tick() {
    if (!m_exchange) return;
    std::optional<Reply> verdict = m_exchange->poll();
    if (!verdict) {
        setNextWait();
        return;
    }
    m_exchange.reset();
    m_timer.setEnabled(false);
    // Cleared before the call, so `done` may start the next transaction.
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done) done(*verdict);
}

Transactor::Transactor(ISerialLib& lib, ITickCounter& ticks, ISleeper& sleeper, int port,
                       EngineOptions options)
    : m_lib(lib), m_ticks(ticks), m_sleeper(sleeper), m_port(port), m_options(options) {}

Reply Transactor::transact(const Bytes& payload) {
    if (payload.size() < 2) {
        Reply r;
        r.outcome = Outcome::BadReply;
        r.detail = "a request needs at least a station and a function code";
        return r;
    }
    if (m_beforeEach) m_beforeEach(m_options);
    Exchange exchange(m_lib, m_ticks, m_port, m_options, m_trace, m_line);
    exchange.begin(payload);
    for (;;) {
        if (std::optional<Reply> verdict = exchange.poll()) return std::move(*verdict);
        m_sleeper.sleepUs(exchange.nextWaitUs());
    }
}

void Transactor::waitForQuiet(std::uint8_t station) {
    const double ms = QuietInMs(m_line, m_options.line, station, m_ticks.GetFineTick());
    if (ms > 0) m_sleeper.sleepUs(static_cast<std::uint32_t>(std::ceil(ms * 1000)));
}

Reply Transactor::readHolding(std::uint8_t station, std::uint16_t start, std::uint16_t count,
                              std::vector<std::uint16_t>& values) {
    Reply r = transact(ReadHoldingRequest(station, start, count));
    if (r.outcome == Outcome::Ok) values = ReplyWords(r.frame);
    return r;
}

Reply Transactor::writeSingle(std::uint8_t station, std::uint16_t reg, std::uint16_t value) {
    return transact(WriteSingleRequest(station, reg, value));
}

Reply Transactor::writeMultiple(std::uint8_t station, std::uint16_t start,
                                const std::vector<std::uint16_t>& values) {
    return transact(WriteMultipleRequest(station, start, values));
}

}  // namespace kv52::rtu
