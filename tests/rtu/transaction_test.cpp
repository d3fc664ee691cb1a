// The engine against the recording serial library in virtual time.
#include "rtu/transaction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "platform/virtual_time.h"
#include "wire/line.h"
#include "rtu/rtu.h"
#include "serial/sio_fake.h"

namespace kv52::rtu::test {
namespace {

constexpr int kPort = 4;

Bytes Crc(Bytes b) {
    return codec::AppendCRC(std::move(b));
}

Bytes ReadReply(std::uint8_t station, int words, std::uint8_t fill = 0x11) {
    Bytes r = {station, 0x03, static_cast<std::uint8_t>(2 * words)};
    for (int i = 0; i < 2 * words; ++i) r.push_back(static_cast<std::uint8_t>(fill + i));
    return Crc(r);
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<long>(from),
                 b.begin() + static_cast<long>(std::min(to, b.size())));
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Chunk {
    Bytes bytes;
    std::uint32_t afterMs;  // after the request was written
};

struct EngineCase {
    const char* name;
    Bytes request;                             // payload, no CRC
    std::vector<std::vector<Chunk>> attempts;  // what the line carries after each write
    Outcome outcome;
    Bytes frame;  // the accepted reply
    int sent;     // requests written, retries included
    int exceptionCode = 0;
    std::uint32_t maxMs = 0;  // when set: the exchange must end within this time of the write
};

const Bytes kRead1 = {0x01, 0x03, 0x00, 0x28, 0x00, 0x01};
const Bytes kRead32 = {0x01, 0x03, 0x00, 0x28, 0x00, 0x20};
const Bytes kWrite6 = {0x01, 0x06, 0x06, 0x08, 0x0F, 0x6E};
const Bytes kWrite10 = [] {
    Bytes b = {0x01, 0x10, 0x06, 0x04, 0x00, 0x20, 0x40};
    for (int i = 0; i < 32; ++i) b.insert(b.end(), {0x0F, 0x6E});
    return b;
}();
const Bytes kOneReply = ReadReply(1, 1);
const Bytes kLongReply = ReadReply(1, 32);
const Bytes kEcho6 = Crc(kWrite6);
const Bytes kEcho10 = Crc(Slice(kWrite10, 0, 6));
const Bytes kExc = Crc({0x01, 0x83, 0x02});
const Bytes kNoPath = Crc({0x01, 0x83, 0x0A});
const Bytes kWrongEcho = Crc({0x01, 0x06, 0x06, 0x08, 0x00, 0x01});
const Bytes kBadCrc = [] {
    Bytes b = ReadReply(1, 1);
    b.back() ^= 0x01;
    return b;
}();

// Three bytes of line noise and the head of a real reply of 32 registers that together pass
// the CRC as a frame of station 0x89 (43 bytes): caught on a long soak, one in 65536.
const Bytes kNoiseAndReply = [] {
    Bytes b;
    for (const char* hex :
         {"89 03 26 01 03 40 00 C8 01 4C 00 D7 00 F2 00 DA 00 E6 00 BD 00 C2 00 AE 01 12 01 2E",
          "01 29 01 0E 01 25 01 18 00 C4 00 D1 01 1C 00 BB 00 D8 00 EF 00 F5 00 D1 01 36 01 32",
          "01 28 00 B0 01 23 00 FA 01 42 00 F4 00 F4 68 B1"}) {
        const Bytes part = codec::GetByteArrForHexString(hex);
        b.insert(b.end(), part.begin(), part.end());
    }
    return b;
}();

// Time-out 300 ms, one retry, silence 100 ms: see the fixture.
const EngineCase kCases[] = {
    {"Read1EndsAtItsLength", kRead1, {{{kOneReply, 20}}}, Outcome::Ok, kOneReply, 1, 0, 25},
    {"Read32SplitInThree",
     kRead32,
     {{{Slice(kLongReply, 0, 2), 10},
       {Slice(kLongReply, 2, 40), 50},
       {Slice(kLongReply, 40, 99), 120}}},
     Outcome::Ok,
     kLongReply,
     1,
     0,
     125},
    {"Write06EchoEndsAtEightBytes", kWrite6, {{{kEcho6, 10}}}, Outcome::Ok, kEcho6, 1, 0, 15},
    {"Write10EchoEndsAtEightBytes", kWrite10, {{{kEcho10, 10}}}, Outcome::Ok, kEcho10, 1, 0, 15},
    {"ExceptionEndsAtFiveBytes", kRead32, {{{kExc, 10}}}, Outcome::Exception, kExc, 1, 2, 15},
    {"NoiseBeforeTheReply",
     kRead1,
     {{{Bytes{0x00, 0xFF, 0x03, 0x7E}, 5}, {kOneReply, 20}}},
     Outcome::Ok,
     kOneReply,
     1},
    {"NoiseThatPassesTheCrcWithTheReplysHead",
     kRead32,
     {{{Slice(kNoiseAndReply, 0, 50), 40}, {Slice(kNoiseAndReply, 50, 72), 60}}},
     Outcome::Ok,
     Slice(kNoiseAndReply, 3, 72),
     1,
     0,
     65},
    {"TrailingNoiseDoesNotDelay",
     kRead1,
     {{{Join({kOneReply, Bytes{0xFF, 0x00}}), 20}}},
     Outcome::Ok,
     kOneReply,
     1,
     0,
     25},
    {"OtherStationIgnoredThenOurs",
     kRead1,
     {{{ReadReply(2, 1), 10}, {kOneReply, 30}}},
     Outcome::Ok,
     kOneReply,
     1},
    {"OnlyOtherStationIsNoReply",
     kRead1,
     {{{ReadReply(2, 1), 10}}, {{ReadReply(2, 1), 10}}},
     Outcome::NoReply,
     {},
     2},
    {"CrcFailureRetriedThenBad",
     kRead1,
     {{{kBadCrc, 10}}, {{kBadCrc, 10}}},
     Outcome::BadReply,
     {},
     2},
    {"CrcFailureThenGoodRetry",
     kRead1,
     {{{kBadCrc, 10}}, {{kOneReply, 10}}},
     Outcome::Ok,
     kOneReply,
     2},
    {"TimeOutThenRetryAnswers", kRead1, {{}, {{kOneReply, 10}}}, Outcome::Ok, kOneReply, 2},
    {"TimeOutTwice", kRead1, {{}, {}}, Outcome::NoReply, {}, 2},
    {"ShortReplyEndsBySilence",
     kRead32,
     {{{Slice(kLongReply, 0, 30), 10}}, {{Slice(kLongReply, 0, 30), 10}}},
     Outcome::BadReply,
     {},
     2},
    {"WrongByteCount",
     kRead32,
     {{{kOneReply, 10}}, {{kOneReply, 10}}},
     Outcome::BadReply,
     kOneReply,
     2},
    {"EchoOfAnotherValue",
     kWrite6,
     {{{kWrongEcho, 10}}, {{kWrongEcho, 10}}},
     Outcome::BadReply,
     kWrongEcho,
     2},
    {"EchoThenReply", kRead1, {{{Crc(kRead1), 2}, {kOneReply, 20}}}, Outcome::Ok, kOneReply, 1},
    // A late answer to an earlier read, on the line in front of this request's echo.
    {"LateAnswerBeforeTheEchoIsNotTheReply",
     kRead1,
     {{{Join({ReadReply(1, 1, 0x55), Crc(kRead1)}), 3}, {kOneReply, 20}}},
     Outcome::Ok,
     kOneReply,
     1},
    {"LateAnswerBeforeTheEchoAndNothingAfterIsNoReply",
     kRead1,
     {{{Join({ReadReply(1, 1, 0x55), Crc(kRead1)}), 3}},
      {{Join({ReadReply(1, 1, 0x55), Crc(kRead1)}), 3}}},
     Outcome::NoReply,
     {},
     2},
    {"BroadcastWriteNeedsNoReply", {0x00, 0x06, 0x00, 0x25, 0x55, 0xAA}, {{}}, Outcome::Ok, {}, 1},
    // A gateway's word that the station is silent is silence, taken when it comes (retried as
    // silence is); the gateway's answer is kept.
    {"GatewayPathUnavailableIsSilenceAtOnce",
     kRead32,
     {{{kNoPath, 2}}, {{kNoPath, 2}}},
     Outcome::NoReply,
     kNoPath,
     2,
     0x0A,
     5},
    {"GatewayTargetFailedThenTheModuleAnswers",
     kRead1,
     {{{Crc({0x01, 0x83, 0x0B}), 200}}, {{kOneReply, 10}}},
     Outcome::Ok,
     kOneReply,
     2},
    {"BroadcastWriteWithoutPathIsNoBroadcast",
     {0x00, 0x06, 0x00, 0x25, 0x55, 0xAA},
     {{{Crc({0x00, 0x86, 0x0A}), 2}}, {{Crc({0x00, 0x86, 0x0A}), 2}}},
     Outcome::NoReply,
     Crc({0x00, 0x86, 0x0A}),
     2,
     0x0A},
    {"BroadcastReadTakesAnyStation",
     {0x00, 0x03, 0x00, 0x1E, 0x00, 0x01},
     {{{ReadReply(7, 1), 10}}},
     Outcome::Ok,
     ReadReply(7, 1),
     1},
    {"UnknownFunctionEndsBySilence",
     {0x01, 0x2B, 0x0E, 0x01},
     {{{Crc({0x01, 0x2B, 0x0E, 0x01, 0x00}), 10}}},
     Outcome::Ok,
     Crc({0x01, 0x2B, 0x0E, 0x01, 0x00}),
     1},
};

class EngineTest : public ::testing::TestWithParam<EngineCase> {
  protected:
    VirtualClock clock{1000};
    FakeSerialLib lib{&clock};
    VirtualSleeper sleeper{clock};
    EngineOptions options() {
        EngineOptions o;
        o.timeoutMs = 300;
        o.retries = 1;
        o.silenceMs = 100;
        return o;
    }
    void SetUp() override {
        lib.setOpenable({kPort});
        ASSERT_EQ(lib.sio_open(kPort), SIO_OK);
    }

    // The case through one form of the engine, checked the same way for both.
    void check(const std::function<Reply(const Bytes&, const TraceFn&)>& run) {
        const EngineCase& c = GetParam();
        std::size_t attempt = 0;
        std::uint32_t lastWrite = 0;
        lib.onWrite = [&](int port, const Bytes&) {
            lastWrite = clock.GetTickCount();
            if (attempt < c.attempts.size())
                for (const Chunk& ch : c.attempts[attempt])
                    lib.queueIncoming(port, ch.bytes, lastWrite + ch.afterMs);
            ++attempt;
        };
        std::vector<std::pair<TraceKind, Bytes>> traced;
        const Reply r = run(c.request, [&](TraceKind k, const Bytes& b) {
            traced.push_back({k, b});
        });

        EXPECT_EQ(r.outcome, c.outcome) << r.detail;
        EXPECT_EQ(r.frame, c.frame);
        EXPECT_EQ(r.exceptionCode, c.exceptionCode);
        EXPECT_EQ(static_cast<int>(lib.written.size()), c.sent);
        for (const Bytes& w : lib.written) EXPECT_EQ(w, codec::AppendCRC(c.request));
        if (c.maxMs) {
            EXPECT_LE(clock.GetTickCount() - lastWrite, c.maxMs);
        }
        if (!c.frame.empty()) {
            ASSERT_FALSE(traced.empty());
            EXPECT_EQ(traced.back(), std::make_pair(TraceKind::Received, c.frame));
        }
        if (c.outcome == Outcome::Exception) {
            EXPECT_EQ(r.detail, "illegal data address");
        }
        EXPECT_EQ(r.gatewaySilence, c.outcome == Outcome::NoReply && c.exceptionCode != 0);
        if (r.gatewaySilence) {
            EXPECT_EQ(r.detail, "the gateway answered: gateway path unavailable (exception 0A)");
        }
    }
};

TEST_P(EngineTest, EndsTheReplyAndChecksIt) {
    check([&](const Bytes& request, const TraceFn& trace) {
        Transactor t(lib, clock, sleeper, kPort, options());
        t.setTrace(trace);
        return t.transact(request);
    });
}

TEST_P(EngineTest, AsynchronousFormGivesTheSameVerdictWithoutBlocking) {
    check([&](const Bytes& request, const TraceFn& trace) {
        auto timer = clock.makeTimer();
        AsyncTransactor t(lib, clock, *timer, kPort, options());
        t.setTrace(trace);
        std::optional<Reply> verdict;
        EXPECT_TRUE(t.start(request, [&](const Reply& r) { verdict = r; }));
        EXPECT_FALSE(verdict.has_value()) << "the verdict comes from a later tick";
        EXPECT_TRUE(t.busy());
        EXPECT_TRUE(clock.advanceUntil([&] { return verdict.has_value(); }, 10000));
        EXPECT_FALSE(t.busy());
        EXPECT_FALSE(timer->enabled()) << "an idle engine leaves its timer off";
        return verdict.value_or(Reply{});
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, StaleInputIsFlushedBeforeSending) {
    lib.queueIncoming(kPort, kOneReply);  // a late answer to an earlier request
    lib.onWrite = [&](int port, const Bytes&) {
        lib.queueIncoming(port, ReadReply(1, 1, 0x40), clock.GetTickCount() + 5);
    };
    Transactor t(lib, clock, sleeper, kPort, options());
    std::vector<TraceKind> kinds;
    t.setTrace([&](TraceKind k, const Bytes&) { kinds.push_back(k); });
    const Reply r = t.transact(kRead1);
    EXPECT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.frame, ReadReply(1, 1, 0x40));
    EXPECT_EQ(kinds,
              (std::vector<TraceKind>{TraceKind::Flushed, TraceKind::Sent, TraceKind::Received}));
}

// Once a read's echo has shown that the line echoes, no reply is taken before the echo, even
// when a late answer to the request before arrives on its own, ahead of the echo.
TEST_F(EngineTest, AnEchoingLineTakesNoReplyBeforeTheEcho) {
    int writes = 0;
    lib.onWrite = [&](int port, const Bytes& frame) {
        const std::uint32_t now = clock.GetTickCount();
        if (writes++ == 1) lib.queueIncoming(port, ReadReply(1, 1, 0x55), now + 1);  // late
        lib.queueIncoming(port, frame, now + 3);
        lib.queueIncoming(port, ReadReply(1, 1, static_cast<std::uint8_t>(0x40 + writes)),
                          now + 20);
    };
    Transactor t(lib, clock, sleeper, kPort, options());
    EXPECT_EQ(t.transact(kRead1).frame, ReadReply(1, 1, 0x41));
    const Reply second = t.transact(kRead1);
    EXPECT_EQ(second.outcome, Outcome::Ok) << second.detail;
    EXPECT_EQ(second.frame, ReadReply(1, 1, 0x42));
    // A write's echo is its reply: on an echoing line the copy after the echo is taken.
    lib.onWrite = [&](int port, const Bytes& frame) {
        lib.queueIncoming(port, frame, clock.GetTickCount() + 3);
        lib.queueIncoming(port, frame, clock.GetTickCount() + 12);
    };
    EXPECT_EQ(t.transact(kWrite6).outcome, Outcome::Ok);
    EXPECT_EQ(lib.written.size(), 3u);
}

TEST_F(EngineTest, TimeOutRunsFromTheWriteForEachAttempt) {
    Transactor t(lib, clock, sleeper, kPort, options());
    const auto before = clock.now();
    const Reply r = t.transact(kRead1);
    EXPECT_EQ(r.outcome, Outcome::NoReply);
    EXPECT_EQ(r.attempts, 2);
    EXPECT_GE(clock.now() - before, 600u);
    EXPECT_LE(clock.now() - before, 610u);
}

TEST_F(EngineTest, PortFailuresAreReportedNotRetried) {
    struct Row {
        const char* call;
        int result;
    };
    for (const Row row : {Row{"sio_write", SIO_IOERROR}, Row{"sio_read", SIO_IOERROR}}) {
        lib.clearFailures();
        lib.clearLog();
        lib.failCall(row.call, row.result);
        Transactor t(lib, clock, sleeper, kPort, options());
        const Reply r = t.transact(kRead1);
        EXPECT_EQ(r.outcome, Outcome::PortError) << row.call;
        EXPECT_EQ(r.attempts, 1) << row.call;
    }
}

// The asynchronous engine on a line that carries the reply at its real pace: the module waits
// the 3.5-character gap after the request, then each byte takes its wire time. The engine
// takes the reply the moment its last byte is there, and does not wake every millisecond of
// the wire time to get it.
struct PacedCase {
    const char* name;
    LineSettings line;
    std::size_t words;
    int maxWakes;  // polls of the whole exchange (one per ms would be the reply's wire time)
};

void PrintTo(const PacedCase& c, std::ostream* os) {
    *os << c.name;
}

class PacedReplyTest : public ::testing::TestWithParam<PacedCase> {
  protected:
    VirtualClock clock{1000};
    FakeSerialLib lib{&clock};
    std::unique_ptr<VirtualTimer> timer = clock.makeTimer();
    std::uint32_t lastByteAt = 0;

    void SetUp() override {
        lib.setOpenable({kPort});
        ASSERT_EQ(lib.sio_open(kPort), SIO_OK);
    }
    EngineOptions options(const LineSettings& line) const {
        EngineOptions o;
        o.timeoutMs = 500;
        o.retries = 0;
        o.line = line;
        return o;
    }
    // Each byte of `reply` arrives when its last bit has crossed the wire, up to `upTo` bytes.
    void pace(const LineSettings& line, const Bytes& reply, std::size_t upTo) {
        lib.onWrite = [this, line, reply, upTo](int port, const Bytes& request) {
            const std::uint32_t sent = clock.GetTickCount();
            const double start = WireMs(request.size(), line) + FrameGapMs(line);
            for (std::size_t i = 0; i < std::min(upTo, reply.size()); ++i) {
                const auto at =
                    sent + static_cast<std::uint32_t>(std::ceil(start + WireMs(i + 1, line)));
                lib.queueIncoming(port, Bytes{reply[i]}, at);
                lastByteAt = at;
            }
        };
    }
};

TEST_P(PacedReplyTest, TakesTheReplyWhenItIsWholeWithFewWakes) {
    const PacedCase& c = GetParam();
    const Bytes request = {0x01, 0x03, 0x00, 0x28, 0x00, static_cast<std::uint8_t>(c.words)};
    const Bytes reply = ReadReply(1, static_cast<int>(c.words));
    pace(c.line, reply, reply.size());
    AsyncTransactor t(lib, clock, *timer, kPort, options(c.line));
    std::optional<Reply> verdict;
    std::uint32_t verdictAt = 0;
    ASSERT_TRUE(t.start(request, [&](const Reply& r) {
        verdict = r;
        verdictAt = clock.GetTickCount();
    }));
    ASSERT_TRUE(clock.advanceUntil([&] { return verdict.has_value(); }, 2000));
    EXPECT_EQ(verdict->outcome, Outcome::Ok);
    EXPECT_EQ(verdict->frame, reply);
    // Virtual time runs a turn of the event loop as a millisecond.
    EXPECT_LE(verdictAt - lastByteAt, 1u);
    EXPECT_LE(timer->tickCount(), c.maxWakes);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PacedReplyTest,
    ::testing::Values(
        // 32 words at 9600: 72 ms of reply; the engine polls each ms only until the header.
        PacedCase{"Read32At9600", {9600, Parity::None, 1}, 32, 24},
        // Parity lengthens every character: the engine's wait allows for it.
        PacedCase{"Read32At9600EvenParity", {9600, Parity::Even, 1}, 32, 25},
        PacedCase{"Read32At9600TwoStopBits", {9600, Parity::None, 2}, 32, 25},
        PacedCase{"Read125At9600", {9600, Parity::None, 1}, 125, 30},
        PacedCase{"Read32At115200", {115200, Parity::None, 1}, 32, 10},
        PacedCase{"Read1At115200", {115200, Parity::None, 1}, 1, 8}));

TEST_P(PacedReplyTest, AReplyThatStopsHalfWayEndsAtTheSilenceAsBefore) {
    const PacedCase& c = GetParam();
    const Bytes request = {0x01, 0x03, 0x00, 0x28, 0x00, static_cast<std::uint8_t>(c.words)};
    const Bytes reply = ReadReply(1, static_cast<int>(c.words));
    pace(c.line, reply, reply.size() / 2);
    const EngineOptions o = options(c.line);
    AsyncTransactor t(lib, clock, *timer, kPort, o);
    std::optional<Reply> verdict;
    std::uint32_t verdictAt = 0;
    ASSERT_TRUE(t.start(request, [&](const Reply& r) {
        verdict = r;
        verdictAt = clock.GetTickCount();
    }));
    ASSERT_TRUE(clock.advanceUntil([&] { return verdict.has_value(); }, 2000));
    EXPECT_EQ(verdict->outcome, Outcome::BadReply);
    // The silence is judged from the poll that saw the last byte, and no wait of the engine is
    // longer than a quarter of the silence.
    EXPECT_GT(verdictAt - lastByteAt, o.silenceMs);
    EXPECT_LE(verdictAt - lastByteAt, o.silenceMs + o.silenceMs / 4 + 2);
}

// A clock to the microsecond that the blocking engine's sleeps move on; the fake line hands
// bytes over at whole milliseconds of it.
class MicroClock final : public ITickCounter, public ISleeper {
  public:
    explicit MicroClock(std::uint64_t us) : m_us(us) {}
    std::uint32_t GetTickCount() override { return static_cast<std::uint32_t>(m_us / 1000); }
    FineTick GetFineTick() override {
        return {GetTickCount(), static_cast<std::uint32_t>(m_us % 1000)};
    }
    void sleepMs(std::uint32_t ms) override { m_us += std::uint64_t{ms} * 1000; }
    void sleepUs(std::uint32_t us) override { m_us += us; }
    std::uint64_t us() const { return m_us; }

  private:
    std::uint64_t m_us;
};

// A timer finer than a millisecond on that clock, as the window's is; run() moves the clock
// from tick to tick while the timer is on.
class MicroTimer final : public ITimer {
  public:
    explicit MicroTimer(MicroClock& clock) : m_clock(clock) {}
    void setInterval(int ms) override { m_us = static_cast<std::uint32_t>(ms) * 1000; }
    int interval() const override { return static_cast<int>((m_us + 999) / 1000); }
    void setEnabled(bool on) override { m_on = on; }
    bool enabled() const override { return m_on; }
    int subscribe(Handler handler) override {
        m_handler = std::move(handler);
        return 1;
    }
    void unsubscribe(int) override { m_handler = nullptr; }
    bool finerThanMs() const override { return true; }
    void setIntervalUs(std::uint32_t us) override { m_us = us; }

    void run() {
        for (int ticks = 0; m_on && ticks < 100000; ++ticks) {
            m_clock.sleepUs(std::max<std::uint32_t>(m_us, 1));
            if (m_handler) m_handler();
        }
    }

  private:
    MicroClock& m_clock;
    std::uint32_t m_us = 1000;
    bool m_on = false;
    Handler m_handler;
};

enum class Form { Blocking, EventLoop };

// Both forms take an answer that comes a little after the earliest moment it can (the request
// and the module's turnaround on the wire) within a tenth of a millisecond, not at their next
// whole-millisecond look, and give up on a silent station within a tenth of a millisecond of
// the time-out: the bus scan learns the module's turnaround from the first, and its time per
// silent address is the second.
TEST(EngineTiming, SeesAnAnswerOrItsAbsenceWithinATenthOfAMillisecond) {
    const LineSettings line{115200, Parity::None, 1};
    for (const Form form : {Form::Blocking, Form::EventLoop}) {
        for (const bool answers : {true, false}) {
            for (const std::uint64_t startUs : {1'000'000ull, 1'000'400ull, 1'000'900ull}) {
                SCOPED_TRACE(::testing::Message()
                             << (form == Form::Blocking ? "blocking" : "event loop")
                             << (answers ? ", answer" : ", silence") << ", start " << startUs);
                MicroClock clock(startUs);
                FakeSerialLib lib(&clock);
                lib.setOpenable({kPort});
                ASSERT_EQ(lib.sio_open(kPort), SIO_OK);
                std::uint64_t dueUs = 0;
                EngineOptions o;
                o.timeoutMs = 5;
                o.timeoutUs = 4700;
                o.retries = 0;
                o.line = line;
                lib.onWrite = [&](int port, const Bytes&) {
                    // The first whole millisecond after the answer can have begun.
                    const double earliestMs =
                        startUs / 1000.0 + WireMs(8 + 1, line) + FrameGapMs(line);
                    const auto arrivesAt = static_cast<std::uint32_t>(std::ceil(earliestMs + 0.2));
                    if (answers) lib.queueIncoming(port, kOneReply, arrivesAt);
                    dueUs = answers ? std::uint64_t{arrivesAt} * 1000 : startUs + o.timeoutUs;
                };
                Reply r;
                if (form == Form::Blocking) {
                    Transactor t(lib, clock, clock, kPort, o);
                    r = t.transact(kRead1);
                } else {
                    MicroTimer timer(clock);
                    AsyncTransactor t(lib, clock, timer, kPort, o);
                    ASSERT_TRUE(t.start(kRead1, [&](const Reply& verdict) { r = verdict; }));
                    timer.run();
                    ASSERT_FALSE(timer.enabled());
                }
                ASSERT_EQ(r.outcome, answers ? Outcome::Ok : Outcome::NoReply);
                EXPECT_GE(clock.us(), dueUs);
                EXPECT_LE(clock.us() - dueUs, 100u);
            }
        }
    }
}

// Modules tell one frame from the next by 3.5 characters of silence between them: after one
// station's answer, a request to another station goes out that long after the answer's last
// byte, and one to the station that answered goes out at once (it knows where its own frame
// ended).
TEST(EngineTiming, KeepsTheLineQuietFor35CharactersBeforeAskingAnotherStation) {
    for (const Form form : {Form::Blocking, Form::EventLoop}) {
        for (const LineSettings line :
             {LineSettings{9600, Parity::None, 1}, LineSettings{115200, Parity::None, 1},
              LineSettings{9600, Parity::Even, 1}, LineSettings{9600, Parity::None, 2},
              LineSettings{9600, Parity::Even, 2}}) {
            for (const std::uint8_t next : {std::uint8_t{1}, std::uint8_t{2}}) {
                SCOPED_TRACE(::testing::Message()
                             << (form == Form::Blocking ? "blocking" : "event loop") << ", "
                             << LineText(line) << ", then station " << int{next});
                MicroClock clock(1'000'000);
                FakeSerialLib lib(&clock);
                lib.setOpenable({kPort});
                ASSERT_EQ(lib.sio_open(kPort), SIO_OK);
                EngineOptions o;
                o.timeoutMs = 40;
                o.retries = 0;
                o.line = line;
                std::vector<std::uint64_t> writtenAt;
                std::uint64_t answeredAt = 0;
                lib.onWrite = [&](int port, const Bytes& frame) {
                    writtenAt.push_back(clock.us());
                    // The first whole millisecond after the answer can have begun.
                    const auto at = static_cast<std::uint32_t>(std::ceil(
                        clock.us() / 1000.0 + WireMs(8 + 1, line) + FrameGapMs(line) + 0.2));
                    if (frame[0] == 1 && answeredAt == 0) {
                        lib.queueIncoming(port, kOneReply, at);
                        answeredAt = std::uint64_t{at} * 1000;
                    }
                };
                const Bytes second = {next, 0x03, 0x00, 0x28, 0x00, 0x01};
                if (form == Form::Blocking) {
                    Transactor t(lib, clock, clock, kPort, o);
                    ASSERT_EQ(t.transact(kRead1).outcome, Outcome::Ok);
                    t.transact(second);
                } else {
                    MicroTimer timer(clock);
                    AsyncTransactor t(lib, clock, timer, kPort, o);
                    for (const Bytes& request : {kRead1, second}) {
                        ASSERT_TRUE(t.start(request, [](const Reply&) {}));
                        timer.run();
                    }
                }
                ASSERT_EQ(writtenAt.size(), 2u);
                const double quietUs = next == 1 ? 0 : FrameGapMs(line) * 1000;
                EXPECT_GE(static_cast<double>(writtenAt[1] - answeredAt), quietUs);
                EXPECT_LE(static_cast<double>(writtenAt[1] - answeredAt), quietUs + 200);
            }
        }
    }
}

// Besides its verdict, the reply tells what the line carried: when the first byte that was
// no echo of the request came, whether the echo came, stale bytes before the request, and the
// stations of other frames passed over. The bus times its waits by it.
struct LineCarriedCase {
    const char* name;
    std::vector<Chunk> before;  // on the line before the request is written
    std::vector<Chunk> after;   // after the write, at ms
    std::optional<double> firstByteMs;
    bool echoSeen;
    std::optional<int> staleStation;
    std::vector<int> passed;
};

class LineCarriedTest : public ::testing::TestWithParam<LineCarriedCase> {};

TEST_P(LineCarriedTest, TheReplySaysWhatTheLineCarried) {
    const LineCarriedCase& c = GetParam();
    VirtualClock clock{1000};
    FakeSerialLib lib{&clock};
    VirtualSleeper sleeper{clock};
    lib.setOpenable({kPort});
    ASSERT_EQ(lib.sio_open(kPort), SIO_OK);
    for (const Chunk& ch : c.before) lib.queueIncoming(kPort, ch.bytes, 0);
    lib.onWrite = [&](int port, const Bytes&) {
        for (const Chunk& ch : c.after)
            lib.queueIncoming(port, ch.bytes, clock.GetTickCount() + ch.afterMs);
    };
    EngineOptions o;
    o.timeoutMs = 100;
    o.retries = 0;
    Transactor t(lib, clock, sleeper, kPort, o);
    const Reply r = t.transact(kRead1);
    EXPECT_EQ(r.outcome, Outcome::Ok) << r.detail;
    EXPECT_EQ(r.firstByteMs, c.firstByteMs);
    EXPECT_EQ(r.firstByteTimed, c.firstByteMs.has_value());
    EXPECT_EQ(r.echoSeen, c.echoSeen);
    EXPECT_EQ(r.staleBefore, c.staleStation.has_value());
    EXPECT_EQ(r.staleStation, c.staleStation);
    EXPECT_EQ(r.passedFrames, c.passed);
}

// At 9600 bit/s no answer to the 8-byte request can begin before 12 ms.
INSTANTIATE_TEST_SUITE_P(Lines, LineCarriedTest,
                         ::testing::Values(
                             LineCarriedCase{
                                 "AReply", {}, {{kOneReply, 15}}, 15.0, false, std::nullopt, {}},
                             LineCarriedCase{"TheEchoThenTheReply",
                                             {},
                                             {{Crc(kRead1), 9}, {kOneReply, 20}},
                                             20.0,
                                             true,
                                             std::nullopt,
                                             {}},
                             LineCarriedCase{"AnotherStationsLateFrameThenTheReply",
                                             {},
                                             {{ReadReply(9, 1), 5}, {kOneReply, 16}},
                                             5.0,
                                             false,
                                             std::nullopt,
                                             {9}},
                             LineCarriedCase{"StaleBytesBeforeTheRequest",
                                             {{ReadReply(7, 1), 0}},
                                             {{kOneReply, 15}},
                                             15.0,
                                             false,
                                             7,
                                             {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer that comes after its wait had ended is still on the line when the next request is
// due: that request leaves the line quiet 3.5 characters after it too, or the next module
// takes the request for the tail of the late answer.
TEST(EngineTiming, AfterALateAnswerTheNextRequestWaitsForTheQuiet) {
    const LineSettings line{9600, Parity::Even, 1};
    for (const Form form : {Form::Blocking, Form::EventLoop}) {
        SCOPED_TRACE(form == Form::Blocking ? "blocking" : "event loop");
        MicroClock clock(1'000'000);
        FakeSerialLib lib(&clock);
        lib.setOpenable({kPort});
        ASSERT_EQ(lib.sio_open(kPort), SIO_OK);
        EngineOptions o;
        o.timeoutMs = 20;
        o.retries = 0;
        o.line = line;
        std::vector<std::uint64_t> writtenAt;
        lib.onWrite = [&](int port, const Bytes& frame) {
            writtenAt.push_back(clock.us());
            // Station 1 answers 25 ms after its request: after the wait has ended.
            if (frame[0] == 1) lib.queueIncoming(port, kOneReply, clock.GetTickCount() + 25);
        };
        const Bytes second = {0x02, 0x03, 0x00, 0x28, 0x00, 0x01};
        if (form == Form::Blocking) {
            Transactor t(lib, clock, clock, kPort, o);
            ASSERT_EQ(t.transact(kRead1).outcome, Outcome::NoReply);
            clock.sleepUs(5'300);  // the late answer has come meanwhile
            t.transact(second);
        } else {
            MicroTimer timer(clock);
            AsyncTransactor t(lib, clock, timer, kPort, o);
            ASSERT_TRUE(t.start(kRead1, [](const Reply&) {}));
            timer.run();
            clock.sleepUs(5'300);
            ASSERT_TRUE(t.start(second, [](const Reply&) {}));
            timer.run();
        }
        ASSERT_EQ(writtenAt.size(), 2u);
        const std::uint64_t lateAt = writtenAt[0] / 1000 * 1000 + 25'000;
        EXPECT_GE(static_cast<double>(writtenAt[1] - lateAt), FrameGapMs(line) * 1000);
    }
}

// Another station's frame that overlaps the head of this station's reply is noise that passed
// the CRC by chance: the reply is waited for and taken; only at the silence, with no reply of
// this station whole, is the other frame what came.
TEST(FindReply, AForeignFrameOverlappingTheReplyDoesNotHideIt) {
    ASSERT_TRUE(CrcOk(kNoiseAndReply.data(), 43));
    for (std::size_t n = 43; n < kNoiseAndReply.size(); ++n) {
        const FrameSearch f = FindReply(Slice(kNoiseAndReply, 0, n), kRead32, false);
        EXPECT_EQ(f.kind, FrameSearch::NeedMore) << n;
        EXPECT_EQ(f.begun, 69u) << n;
        EXPECT_EQ(FindReply(Slice(kNoiseAndReply, 0, n), kRead32, true).kind, FrameSearch::Foreign)
            << n;
    }
    const FrameSearch whole = FindReply(kNoiseAndReply, kRead32, false);
    EXPECT_EQ(whole.kind, FrameSearch::Found);
    EXPECT_EQ(whole.start, 3u);
    EXPECT_EQ(whole.length, 69u);
    // A request to address 0 takes any station's frame: the first one that passes is it.
    const Bytes toAll = {0x00, 0x03, 0x00, 0x28, 0x00, 0x20};
    EXPECT_EQ(FindReply(kNoiseAndReply, toAll, false).start, 0u);
}

TEST(FindReply, NeedsMoreUntilTheFrameIsComplete) {
    const Bytes full = ReadReply(1, 32);
    for (std::size_t n = 0; n < full.size(); ++n)
        EXPECT_EQ(FindReply(Slice(full, 0, n), kRead32, false).kind, FrameSearch::NeedMore) << n;
    const FrameSearch f = FindReply(full, kRead32, false);
    EXPECT_EQ(f.kind, FrameSearch::Found);
    EXPECT_EQ(f.length, full.size());
}

TEST(ExceptionText, NamesTheCommonCodes) {
    EXPECT_EQ(ExceptionText(1), "illegal function");
    EXPECT_EQ(ExceptionText(2), "illegal data address");
    EXPECT_EQ(ExceptionText(3), "illegal data value");
    EXPECT_EQ(ExceptionText(4), "server device failure");
    EXPECT_EQ(ExceptionText(0x55), "exception code 85");
}

}  // namespace
}  // namespace kv52::rtu::test

namespace kv52::rtu::test {
namespace {

// Whatever arrives on the line, the engine ends with a verdict and never reads out of bounds
// (run under the sanitizer build as well).
TEST_F(EngineTest, AnyBytesOnTheLineEndInAVerdict) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const Bytes requests[] = {
        kRead1, kRead32, kWrite6, kWrite10, {0x00, 0x03, 0x00, 0x1E, 0x00, 0x01}, {0x01, 0x2B}};
    for (int round = 0; round < 400; ++round) {
        const Bytes& request = requests[round % std::size(requests)];
        lib.onWrite = [&](int port, const Bytes&) {
            Bytes junk(1 + next() % 300);
            for (auto& b : junk) b = static_cast<std::uint8_t>(next());
            // Now and then a real header in front, so that lengths come from the junk.
            if (next() % 2) junk[0] = request[0];
            if (junk.size() > 1 && next() % 2)
                junk[1] = static_cast<std::uint8_t>(request[1] | (next() % 2 ? 0x80 : 0));
            lib.queueIncoming(port, junk,
                              clock.GetTickCount() + static_cast<std::uint32_t>(next() % 50));
        };
        Transactor t(lib, clock, sleeper, kPort, options());
        const Reply r = t.transact(request);
        EXPECT_NE(r.outcome, Outcome::PortError);
        if (r.outcome == Outcome::Ok || r.outcome == Outcome::Exception) {
            EXPECT_TRUE(codec::CheckCRC(r.frame, static_cast<std::int16_t>(r.frame.size())));
        }
    }
}

}  // namespace
}  // namespace kv52::rtu::test
