/*
 * Runs one request at a time over a serial port without blocking, driven by a repeating timer.
 * Starting a request sends the first attempt at once; each tick then collects bytes, looks for the
 * reply and either waits, sends again or finishes. The payload, receive buffer, attempt count and
 * time stamps are shared by these steps and belong to the request in progress. The callback runs
 * once when a request finishes, and not at all when it is cancelled.
 */
#include "overview/async_link.h"

#include <algorithm>

namespace kv52::overview {

namespace {

bool IsBroadcastWrite(const Bytes& req) {
    // Station 0 with one of the write functions: no module answers these, so silence is the
    // expected result.
    return req[0] == 0 && (req[1] == 0x05 || req[1] == 0x06 || req[1] == 0x0F || req[1] == 0x10);
}

std::uint16_t Word(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The checks that need the request: byte count of reads, echo of writes.
Reply Judge(const Bytes& req, Bytes frame) {
    Reply r;
    r.frame = std::move(frame);
    const Bytes& f = r.frame;
    // An exception reply sets the high bit of the function code and carries its reason in the next
    // byte.
    if (f[1] & 0x80) {
        r.outcome = Outcome::Exception;
        r.exceptionCode = f[2];
        r.detail = cli::ExceptionText(f[2]);
        return r;
    }
    r.outcome = Outcome::Ok;
    // Each register is two bytes: a request for 6 registers must bring a byte count of 12. The
    // size check guards the count word at offsets 4 and 5.
    if (req[1] == 0x03 && req.size() >= 6 && f[2] != 2 * Word(req, 4)) {
        r.outcome = Outcome::BadReply;
        r.detail = "the reply carries " + std::to_string(f[2]) + " data bytes instead of " +
                   std::to_string(2 * Word(req, 4));
    } else if ((req[1] == 0x06 || req[1] == 0x10) &&
               (req.size() < 6 || !std::equal(req.begin() + 2, req.begin() + 6, f.begin() + 2))) {
        r.outcome = Outcome::BadReply;
        r.detail = "the reply does not echo the write";
    }
    return r;
}

}  // namespace

AsyncLink::AsyncLink(ISerialLib& lib, ITickCounter& ticks, ITimer& timer, int port,
                     EngineOptions options)
    : m_lib(lib), m_ticks(ticks), m_timer(timer), m_port(port), m_options(options) {
    m_timer.setEnabled(false);
    m_sub = TimerSubscription(m_timer, [this] { tick(); });
}

AsyncLink::~AsyncLink() {
    cancel();
}

bool AsyncLink::start(const Bytes& payload, Done done) {
    // Refused without calling the callback, so the caller must check the result. Two bytes are the
    // least that hold the station and function code read later.
    if (m_busy || payload.size() < 2) return false;
    m_busy = true;
    m_payload = payload;
    m_done = std::move(done);
    m_attempt = 0;
    m_timer.setInterval(static_cast<int>(std::max<std::uint32_t>(1, m_options.pollMs)));
    m_timer.setEnabled(true);
    // A failed write is only noted here and reported by the next tick, so the callback never runs
    // inside this call.
    send();
    return true;
}

void AsyncLink::cancel() {
    if (!m_busy) return;
    m_busy = false;
    // Dropping the callback releases whatever it captured; the caller gets no verdict for a
    // cancelled request.
    m_done = nullptr;
    m_timer.setEnabled(false);
}

void AsyncLink::flush() {
    Bytes stale;
    std::uint8_t chunk[1024];
    // Bounded, so a line that never stops talking cannot hold the window here.
    for (int i = 0; i < 64; ++i) {
        const int n = m_lib.sio_read(m_port, chunk, sizeof chunk);
        if (n <= 0) break;
        stale.insert(stale.end(), chunk, chunk + n);
    }
    trace(TraceKind::Flushed, stale);
}

void AsyncLink::send() {
    ++m_attempt;
    // Late bytes from an earlier attempt are discarded before writing, or they could be taken for
    // the answer to this one.
    flush();
    m_buf.clear();
    const Bytes frame = codec::AppendCRC(m_payload);
    const int w = m_lib.sio_write(m_port, frame.data(), static_cast<int>(frame.size()));
    trace(TraceKind::Sent, frame);
    // A short write counts as a failure too, since a truncated frame cannot be answered properly.
    m_writeFailed = w != static_cast<int>(frame.size());
    if (m_writeFailed)
        m_writeDetail = w < 0 ? std::string("writing to the port failed: ") + SioErrorText(w)
                              : "the port took only part of the request";
    m_t0 = m_lastByte = m_ticks.GetTickCount();
}

void AsyncLink::finish(Reply r) {
    r.attempts = m_attempt;
    m_busy = false;
    m_timer.setEnabled(false);
    // The callback is moved out and the link marked idle before the call, so the callback may
    // start the next request straight away.
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done) done(r);
}

void AsyncLink::retryOrFinish(Reply r) {
    // Checked before the retry count, so a broadcast write is sent once and not repeated for lack
    // of an answer.
    if (r.outcome == Outcome::NoReply && IsBroadcastWrite(m_payload)) {
        r.outcome = Outcome::Ok;
        r.broadcast = true;
        finish(std::move(r));
        return;
    }
    // The first attempt comes on top of the retries: with 2 retries, up to 3 sends. A negative
    // setting counts as 0.
    if (m_attempt < 1 + std::max(0, m_options.retries)) {
        send();
        return;
    }
    finish(std::move(r));
}

void AsyncLink::tick() {
    if (!m_busy) return;
    Reply r;
    if (m_writeFailed) {
        // Port errors end the request at once; only missing or bad replies are retried.
        r.outcome = Outcome::PortError;
        r.detail = m_writeDetail;
        finish(std::move(r));
        return;
    }
    std::uint8_t chunk[1024];
    const int n = m_lib.sio_read(m_port, chunk, sizeof chunk);
    const std::uint32_t now = m_ticks.GetTickCount();
    if (n < 0) {
        r.outcome = Outcome::PortError;
        r.detail = std::string("reading from the port failed: ") + SioErrorText(n);
        finish(std::move(r));
        return;
    }
    if (n > 0) {
        m_buf.insert(m_buf.end(), chunk, chunk + n);
        m_lastByte = now;
    }
    // Unsigned subtraction keeps the interval right when the tick counter wraps past zero.
    const bool silent = !m_buf.empty() && now - m_lastByte > m_options.silenceMs;
    cli::FrameSearch found = cli::FindReply(m_buf, m_payload, silent);
    // Frames that are not the answer are cut off the front together with any bytes before them,
    // then the rest is searched again, as the reply may already be behind them.
    while (found.kind == cli::FrameSearch::Foreign) {
        const auto end = m_buf.begin() + static_cast<long>(found.start + found.length);
        trace(TraceKind::Ignored, Bytes(m_buf.begin(), end));
        m_buf.erase(m_buf.begin(), end);
        found = cli::FindReply(m_buf, m_payload, silent);
    }
    if (found.kind == cli::FrameSearch::Found) {
        const auto first = m_buf.begin() + static_cast<long>(found.start);
        trace(TraceKind::Ignored, Bytes(m_buf.begin(), first));
        Bytes reply(first, first + static_cast<long>(found.length));
        trace(TraceKind::Received, reply);
        r = Judge(m_payload, std::move(reply));
        // An exception is a definite answer from the module and finishes the request; a reply that
        // does not match the request is worth another attempt.
        if (r.outcome == Outcome::BadReply)
            retryOrFinish(std::move(r));
        else
            finish(std::move(r));
        return;
    }
    // A long reply at a slow rate needs its wire time on top of the response time-out.
    const std::uint32_t byteMs =
        static_cast<std::uint32_t>(11000 / std::max(1L, m_options.baud) + 1);
    const std::uint32_t cap = m_options.timeoutMs + 260 * byteMs + m_options.silenceMs;
    const std::uint32_t elapsed = now - m_t0;
    if (m_buf.empty()) {
        // The plain time-out applies only while nothing has arrived. Once bytes are in the buffer,
        // silence or the longer cap decides.
        if (elapsed >= m_options.timeoutMs) {
            r.outcome = Outcome::NoReply;
            r.detail = "no reply within " + std::to_string(m_options.timeoutMs) + " ms";
            retryOrFinish(std::move(r));
        }
    } else if (silent || elapsed > cap) {
        trace(TraceKind::Ignored, m_buf);
        r.outcome = Outcome::BadReply;
        r.detail = "no valid reply (CRC error or incomplete frame, " +
                   std::to_string(m_buf.size()) + " bytes: " + codec::GetHEXString(m_buf) + ")";
        retryOrFinish(std::move(r));
    }
}

}  // namespace kv52::overview
