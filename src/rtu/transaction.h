// The transaction engine: one Modbus RTU exchange at a time over the serial library. A reply
// ends when its expected length (from the function code, the byte count or the exception form)
// has arrived; silence on the line is only the fallback for replies whose length cannot be
// known, and for broken ones. A time-out and retries give one verdict.
//
// Two forms share one exchange: AsyncTransactor, driven by a repeating timer of the event loop
// so a window never blocks, and Transactor, which waits in place (the command-line tool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "platform/seams.h"
#include "platform/steady_clock.h"
#include "serial/sio.h"
#include "wire/line_settings.h"

namespace kv52::rtu {

enum class Outcome {
    Ok,
    NoReply,    // nothing usable arrived within the response time-out
    Exception,  // the module answered with an exception reply
    BadReply,   // bytes arrived but no acceptable reply (CRC, length, echo)
    PortError,  // the serial library failed to write or read
};

struct Reply {
    Outcome outcome = Outcome::NoReply;
    Bytes frame;             // the accepted reply, CRC included (also for exceptions)
    int exceptionCode = 0;   // with Outcome::Exception
    std::string detail;      // words for the user when the outcome is not Ok
    int attempts = 0;        // requests sent, retries included
    bool broadcast = false;  // a write to station 0 that nobody answered, as expected
    // NoReply from a gateway's exception 0x0A/0x0B (the station behind it is silent), taken as
    // soon as it came; frame and exceptionCode are the gateway's answer.
    bool gatewaySilence = false;

    // What the line carried besides the reply, for a caller that times the line (the bus).
    // The first byte after the last attempt's request that was no echo of it (an echo comes
    // before an answer can: within the request's wire time and the module's turnaround), in
    // ms after the write; nullopt when none came.
    std::optional<double> firstByteMs;
    // That byte was read within kMaxLookGapMs of the look before, so its time is known; a
    // look held up (a busy event loop, a loaded machine) tells only that it came sooner.
    bool firstByteTimed = false;
    bool echoSeen = false;  // the last attempt's request came back as its echo
    // Bytes were on the line before the first attempt was written (stale: a late answer to an
    // earlier request), with the station of a whole frame that ends them, if one does.
    bool staleBefore = false;
    std::optional<int> staleStation;
    // The stations of whole frames the engine passed over while it waited (another station's
    // late answer), in the order they came: each stretch it put aside that ends in one.
    std::vector<int> passedFrames;
};

// A read that comes longer than this after the look before it cannot tell when its first
// byte came.
inline constexpr double kMaxLookGapMs = 3;

// The station of a whole (CRC-valid) frame that ends `bytes`, if one does.
std::optional<int> FrameStationAtEnd(const Bytes& bytes);

struct EngineOptions {
    std::uint32_t timeoutMs = 500;  // from the end of the write to the first usable byte
    // The same time-out to the microsecond, when the caller knows it that finely (0: none);
    // timeoutMs is then its round-up, for the words of a verdict.
    std::uint32_t timeoutUs = 0;
    int retries = 1;                // further attempts after no reply or a bad reply
    std::uint32_t silenceMs = 100;  // the module never pauses longer inside one reply
    std::uint32_t pollMs = 1;
    // The whole line (rate, parity, stop bits): the wire time of long replies, when a reply
    // under way can be whole, and the 3.5-character quiet before a request to another station.
    LineSettings line;
};

enum class TraceKind { Sent, Received, Ignored, Flushed };
using TraceFn = std::function<void(TraceKind, const Bytes&)>;

// Where a reply to `request` (payload, no CRC) stands in `buf`.
struct FrameSearch {
    enum Kind { NeedMore, Found, Foreign } kind = NeedMore;
    std::size_t start = 0;  // Found/Foreign: offset of the frame in buf
    std::size_t length = 0;
    // NeedMore: the length of the first frame begun in buf whose header tells it, 0 when none
    // has (no header yet, or a function code that does not tell).
    std::size_t begun = 0;
};
// Looks for a CRC-valid frame answering `request`: same function code (or its exception form)
// and, unless the request went to station 0, the same station. A valid frame of another
// station is reported as Foreign so the caller can drop it and wait on. Bytes before a frame
// are line noise. With `atSilence`, a frame whose length the function code does not tell
// takes the rest of the buffer.
FrameSearch FindReply(const Bytes& buf, const Bytes& request, bool atSilence);

// What one port's line carried before an exchange, kept from one exchange to the next.
struct LineState {
    bool echoes = false;  // the line has been seen to echo requests
    // The last frame heard on the line: when its last byte was read, and its station (-1 when
    // it was no whole frame). Modules tell a frame from the one before by 3.5 characters of
    // silence between them, so a request to another station leaves the line quiet that long
    // after it; the module that sent it knows where its own frame ended.
    std::optional<FineTick> heardAt;
    int heardFrom = -1;
};

// Milliseconds until a request to `station` may go out on `line`, 0 or less when it may now:
// 3.5 characters after the last frame heard, unless `station` sent that frame.
double QuietInMs(const LineState& state, const LineSettings& line, int station, FineTick now);

// One transaction with its retries, advanced by polls: the state both forms share.
class Exchange {
  public:
    // `line` outlives the exchange.
    Exchange(ISerialLib& lib, ITickCounter& ticks, int port, const EngineOptions& options,
             const TraceFn& trace, LineState& line);
    // Sends the first attempt, or waits for the line's quiet before it (poll() sends it then);
    // bytes still arriving (a late answer to an earlier request) are taken off the line first
    // and the quiet counts from them. A verdict may already be there (a failed write): see
    // poll().
    void begin(const Bytes& payload);
    // Reads what arrived and judges it; the verdict once the transaction is over (further
    // attempts are sent from in here), nullopt while it goes on.
    std::optional<Reply> poll();
    // How long the next poll may wait, after the last poll found no verdict: 0 means on the
    // event loop's next turn. Before a reply has begun, and after one is overdue, it is
    // options.pollMs. Once a reply's header tells its length, nothing can complete before the
    // request, the module's turnaround (the 3.5-character gap) and that length have crossed
    // the wire: the wait runs to a millisecond or two before then, and the last stretch is
    // polled on every turn so the reply is taken the moment it is whole. Never past the
    // time-out or the silence that ends a broken reply.
    std::uint32_t nextPollMs() const;
    // The blocking form's wait before its next poll, in microseconds: options.pollMs, or less
    // when the time-out, the end of a reply under way or the silence that ends a broken one
    // falls sooner, so the verdict comes when it is due rather than at the next whole poll;
    // often for a short while from the moment an answer can begin and from the moment the
    // reply under way can be whole. Never 0.
    std::uint32_t nextWaitUs() const;

  private:
    void send();
    // Milliseconds until the request may go out; 0 or less once it may.
    double sendInMs(FineTick now) const;
    // Begun, and waiting for the line's quiet before the first attempt.
    bool sendDue() const { return m_attempt == 0; }
    std::optional<Reply> pollOnce();
    // Milliseconds until the reply under way (m_begun) can be whole; negative when overdue.
    double dueInMs(FineTick now) const;
    // Milliseconds until an answer's first character can have crossed the wire after the
    // request and the module's turnaround; negative once that moment has passed.
    double firstByteDueInMs(FineTick now) const;
    // Ends one attempt: the verdict of the transaction, or nullopt when another goes out.
    std::optional<Reply> settle(Reply attempt);
    void flush();
    void trace(TraceKind kind, const Bytes& bytes) const {
        if (m_trace && !bytes.empty()) m_trace(kind, bytes);
    }
    // Bytes taken off the line as no reply: traced, and a whole frame among them noted.
    void ignore(const Bytes& bytes);
    // Notes the first byte of an answer among `n` bytes just read at `now`.
    void noteFirstByte(const std::uint8_t* bytes, int n, FineTick now);

    ISerialLib& m_lib;
    ITickCounter& m_ticks;
    int m_port;
    const EngineOptions& m_options;
    const TraceFn& m_trace;
    LineState& m_line;
    Bytes m_payload;
    Bytes m_frame;             // the request as sent, with its CRC
    bool m_echoTaken = false;  // this attempt's echo has been read off the line
    // What the reply tells of the line (see Reply): this attempt's first byte, the bytes of
    // its echo seen before an answer could come, the last look at the port; for the whole
    // exchange, stale bytes and the frames passed over.
    FineTick m_writtenAt;
    FineTick m_lastLook;
    std::optional<double> m_firstMs;
    bool m_firstTimed = false;
    std::size_t m_echoed = 0;
    bool m_stale = false;
    std::optional<int> m_staleStation;
    std::vector<int> m_passed;
    int m_attempt = 0;
    std::optional<Reply> m_sendFailure;
    FineTick m_t0;
    FineTick m_lastByte;
    bool m_heard = false;     // this attempt read bytes
    std::size_t m_begun = 0;  // FrameSearch::begun of the last poll
    Bytes m_buf;
};

// The window's form: never blocks. The write happens in start(), or from a later tick when the
// line must first be quiet after another station's frame; the verdict arrives through
// `done`, exactly once, from a later tick of `timer`, which the engine enables only while a
// transaction runs, at the interval Exchange::nextPollMs() gives after each poll, or, on a
// timer finer than a millisecond, at the blocking form's waits (Exchange::nextWaitUs()).
class AsyncTransactor {
  public:
    using Done = std::function<void(const Reply&)>;
    AsyncTransactor(ISerialLib& lib, ITickCounter& ticks, ITimer& timer, int port,
                    EngineOptions options);
    ~AsyncTransactor();
    AsyncTransactor(const AsyncTransactor&) = delete;
    AsyncTransactor& operator=(const AsyncTransactor&) = delete;

    void setTrace(TraceFn fn) { m_trace = std::move(fn); }
    void setOptions(const EngineOptions& options) { m_options = options; }
    const EngineOptions& options() const { return m_options; }
    bool busy() const { return m_exchange != nullptr; }

    // False, with nothing sent, while another transaction runs or for a payload shorter than
    // a station and a function code.
    bool start(const Bytes& payload, Done done);
    // Ends the running transaction without a verdict.
    void cancel();

  private:
    void tick();
    // The timer's interval for the running exchange's next poll.
    void setNextWait();

    ISerialLib& m_lib;
    ITickCounter& m_ticks;
    ITimer& m_timer;
    int m_port;
    EngineOptions m_options;
    EngineOptions m_running;  // the options of the transaction under way
    TraceFn m_trace;
    std::unique_ptr<Exchange> m_exchange;
    LineState m_line;
    Done m_done;
    TimerSubscription m_sub;
};

// The command-line tool's form: waits in place through the sleeper.
class Transactor {
  public:
    Transactor(ISerialLib& lib, ITickCounter& ticks, ISleeper& sleeper, int port,
               EngineOptions options);

    void setTrace(TraceFn fn) { m_trace = std::move(fn); }
    void setOptions(const EngineOptions& options) { m_options = options; }
    const EngineOptions& options() const { return m_options; }
    // Called before each transaction and free to change the options it runs with (a network
    // line's reply wait follows the round trip it measures).
    void setBeforeEach(std::function<void(EngineOptions&)> fn) { m_beforeEach = std::move(fn); }

    // Sends the payload with its CRC and waits for the checked reply, with retries.
    Reply transact(const Bytes& payload);
    // Waits until a request to `station` may go out (transact() would wait for it too): a
    // caller that picks what to send next picks it once the line is quiet.
    void waitForQuiet(std::uint8_t station);

    // 0x03; values get one word per register on success.
    Reply readHolding(std::uint8_t station, std::uint16_t start, std::uint16_t count,
                      std::vector<std::uint16_t>& values);
    // 0x06, echo checked.
    Reply writeSingle(std::uint8_t station, std::uint16_t reg, std::uint16_t value);
    // 0x10, echo of start and count checked.
    Reply writeMultiple(std::uint8_t station, std::uint16_t start,
                        const std::vector<std::uint16_t>& values);

  private:
    ISerialLib& m_lib;
    ITickCounter& m_ticks;
    ISleeper& m_sleeper;
    int m_port;
    EngineOptions m_options;
    TraceFn m_trace;
    std::function<void(EngineOptions&)> m_beforeEach;
    LineState m_line;
};

}  // namespace kv52::rtu
