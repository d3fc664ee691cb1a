// Modbus RTU frames: builders against an independent framer, expected lengths, reply checks,
// and the asynchronous engine's own rules (busy, cancel, verdict from a later tick).
#include "rtu/rtu.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/virtual_time.h"
#include "rtu/transaction.h"
#include "serial/sio_fake.h"

namespace kv52::rtu {
namespace {

// Checks the RTU building blocks, from request builders to the verdict on a reply, and then the
// timer-driven engine. Builders return payloads without a CRC, and the tests append it where a
// whole frame is wanted. Tables hold such payloads or hex text, which this helper turns into
// bytes, and feed them to the length, reply and shape checks. The engine tests share one virtual
// clock between the fake serial library, the timer and the transactor, so queued replies and timer
// ticks come only as a test advances the clock. The fixture opens the port before a test body
// starts a transaction.
Bytes Hex(const char* text) {
    return codec::GetByteArrForHexString(text, " ");
}

// Whole frames built by pymodbus 3.0 (Debian python3-pymodbus, ModbusRtuFramer.buildPacket).
struct BuilderCase {
    const char* name;
    Bytes payload;
    const char* pymodbusFrame;
};

std::vector<std::uint16_t> AllThree() {
    // The parentheses matter: they give 32 elements of value 3, while braces would give the two
    // elements 32 and 3.
    return std::vector<std::uint16_t>(32, 3);
}

// The payloads are built during static initialization, before any test runs. 0xFFFE is -2 as a
// signed 16-bit value, and the last row's two registers give the byte count 04.
const BuilderCase kBuilders[] = {
    {"ReadStation1Reg1F", ReadHoldingRequest(1, 0x001F, 1), "01 03 00 1F 00 01 B5 CC"},
    {"ReadProbeBroadcast", ReadHoldingRequest(0, 0x0000, 5), "00 03 00 00 00 05 84 18"},
    {"ReadStation247", ReadHoldingRequest(247, 0x0100, 1), "F7 03 01 00 00 01 91 60"},
    {"WriteSingleNegative", WriteSingleRequest(1, 0x0030, 0xFFFE), "01 06 00 30 FF FE 49 B5"},
    {"WriteSingleStation17", WriteSingleRequest(17, 0x00AB, 0x1234), "11 06 00 AB 12 34 F7 CD"},
    {"WriteTwoRegsStation255", WriteMultipleRequest(255, 0x0010, {0x8000, 0x7FFF}),
     "FF 10 00 10 00 02 04 80 00 7F FF 8C F8"},
};

class BuilderTest : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(BuilderTest, FramesMatchAnIndependentFramer) {
    const Bytes frame = codec::AppendCRC(GetParam().payload);
    EXPECT_EQ(codec::GetHEXString(frame), GetParam().pymodbusFrame);
    EXPECT_TRUE(CrcOk(frame));
    // The expected length includes the CRC: 8 bytes for a read or a single write, and 7 + 4 + 2 =
    // 13 for the write of two registers.
    const Length len = ExpectedRequestLength(frame.data(), frame.size());
    EXPECT_EQ(len.kind, Length::Known);
    EXPECT_EQ(len.bytes, frame.size());
}

INSTANTIATE_TEST_SUITE_P(Pymodbus, BuilderTest, ::testing::ValuesIn(kBuilders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Builders, AllChannelWriteIsOneFrameOfThe32Values) {
    const Bytes frame = codec::AppendCRC(WriteMultipleRequest(1, 0x00DC, AllThree()));
    // Seven bytes come before the data (station, function, start, count, byte count) and two CRC
    // bytes after it; 32 registers take 64 bytes. The assertion also guards the indexing below.
    ASSERT_EQ(frame.size(), 9u + 64u);
    EXPECT_EQ(frame[6], 64);
    // The CRC pymodbus appends to this frame.
    EXPECT_EQ(frame[frame.size() - 2], 0xBB);
    EXPECT_EQ(frame[frame.size() - 1], 0x19);
}

struct LengthCase {
    const char* name;
    bool reply;
    const char* bytes;  // the first bytes available
    Length::Kind kind;
    // Whole frame with its CRC; compared only when the kind is Known, so the other rows leave it
    // 0.
    std::size_t length;
};

// A multiple write tells its length at the seventh byte: 0x40 gives 7 + 64 + 2 = 73. A byte count
// of 0xFE gives 263, so the sum must not be kept in one byte. A read reply tells it at the third
// byte, 3 + 64 + 2 = 69, while an exception is known to be 5 bytes from its function code alone.
const LengthCase kLengths[] = {
    {"RequestOneByte", false, "01", Length::NeedMore, 0},
    {"RequestRead", false, "01 03", Length::Known, 8},
    {"RequestWriteSingle", false, "01 06", Length::Known, 8},
    {"RequestWriteMultipleBeforeCount", false, "01 10 00 DC 00 20", Length::NeedMore, 0},
    {"RequestWriteMultiple", false, "01 10 00 DC 00 20 40", Length::Known, 73},
    {"RequestWriteMultipleCountAbove255Frame", false, "01 10 00 00 00 7F FE", Length::Known, 263},
    {"RequestReportId", false, "01 11", Length::Known, 4},
    {"RequestUnknown", false, "01 2B", Length::Unknown, 0},
    {"ReplyOneByte", true, "01", Length::NeedMore, 0},
    {"ReplyReadBeforeCount", true, "01 03", Length::NeedMore, 0},
    {"ReplyRead32", true, "01 03 40", Length::Known, 69},
    {"ReplyWriteEcho", true, "01 10", Length::Known, 8},
    {"ReplyException", true, "01 83", Length::Known, 5},
    {"ReplyUnknown", true, "01 2B", Length::Unknown, 0},
};

class LengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthTest, FromTheFirstBytes) {
    const LengthCase& c = GetParam();
    const Bytes b = Hex(c.bytes);
    const Length len = c.reply ? ExpectedReplyLength(b.data(), b.size())
                               : ExpectedRequestLength(b.data(), b.size());
    EXPECT_EQ(len.kind, c.kind);
    if (c.kind == Length::Known) {
        EXPECT_EQ(len.bytes, c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, LengthTest, ::testing::ValuesIn(kLengths),
                         [](const auto& info) { return std::string(info.param.name); });

struct CheckCase {
    const char* name;
    Bytes request;
    const char* reply;  // without CRC
    ReplyCheck::Kind kind;
    // Compared word for word, and expected to be empty when the reply is accepted.
    const char* detail;
};

// Two registers need 4 data bytes, so a byte count of 02 is Bad even though that reply is
// consistent in itself. A multiple write is echoed by start and count only: 32 registers were
// written (0x20), and the reply confirms 0x10, which is 16. The exception's 0x83 is function 0x03
// with the top bit set.
const CheckCase kChecks[] = {
    {"ReadCountMatches", ReadHoldingRequest(1, 0x28, 2), "01 03 04 00 FA 00 FB", ReplyCheck::Ok,
     ""},
    {"ReadCountShort", ReadHoldingRequest(1, 0x28, 2), "01 03 02 00 FA", ReplyCheck::Bad,
     "the reply carries 2 data bytes instead of 4"},
    {"WriteEchoed", WriteSingleRequest(1, 0x1E, 7), "01 06 00 1E 00 07", ReplyCheck::Ok, ""},
    {"WriteEchoWrongValue", WriteSingleRequest(1, 0x1E, 7), "01 06 00 1E 00 08", ReplyCheck::Bad,
     "the reply does not echo the write"},
    {"MultipleEchoWrongCount", WriteMultipleRequest(1, 0xDC, AllThree()), "01 10 00 DC 00 10",
     ReplyCheck::Bad, "the reply does not echo the write"},
    {"Exception", ReadHoldingRequest(1, 0x99, 1), "01 83 02", ReplyCheck::Exception,
     "illegal data address"},
};

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, JudgesAgainstTheRequest) {
    const CheckCase& c = GetParam();
    // The two arguments differ in form: the request goes in as a payload without a CRC, the reply
    // as a whole frame with one.
    const ReplyCheck r = CheckReply(c.request, codec::AppendCRC(Hex(c.reply)));
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.detail, c.detail);
}

INSTANTIATE_TEST_SUITE_P(Replies, CheckTest, ::testing::ValuesIn(kChecks),
                         [](const auto& info) { return std::string(info.param.name); });

// The module's answer to a request for its shape alone; every server of the tool (the module
// model, kv52d's gateway) refuses with these.
struct ShapeCase {
    const char* name;
    // Begins at the function code, with neither station nor CRC.
    Bytes pdu;
    // Empty means the request is accepted; only then are start and count compared.
    std::optional<Exception> refusal;
    std::uint16_t start = 0;
    std::uint16_t count = 0;
};

// The PDU of a 0x10 write of `count` registers from 0, byte count and values as they should be.
Bytes WriteOf(std::uint16_t count) {
    const Bytes payload = WriteMultipleRequest(1, 0, std::vector<std::uint16_t>(count, 7));
    // Skips the station byte; the builder adds no CRC, so nothing has to be cut from the end.
    return Bytes(payload.begin() + 1, payload.end());
}

// The limits are tried from both sides: 125 registers for a read, 123 for a write, and at least
// one for either. Start plus count may reach 0x10000 but not pass it: 0xFFFF with 1 is accepted,
// 0xFFFF with 2 is an illegal address. That sum needs more than 16 bits, or 0xFFFF + 2 would wrap
// to 1 and look valid. A wrong size or count is an illegal value, and an empty PDU, having no
// function code, an illegal function.
const ShapeCase kShapes[] = {
    {"Read", Hex("03 00 28 00 20"), std::nullopt, 0x28, 32},
    {"Read125", Hex("03 00 00 00 7D"), std::nullopt, 0, 125},
    {"Read126", Hex("03 00 00 00 7E"), Exception::IllegalValue},
    {"ReadNone", Hex("03 00 00 00 00"), Exception::IllegalValue},
    {"ReadShort", Hex("03 00 00 00"), Exception::IllegalValue},
    {"ReadLong", Hex("03 00 00 00 01 00"), Exception::IllegalValue},
    {"ReadToTheLastRegister", Hex("03 FF FF 00 01"), std::nullopt, 0xFFFF, 1},
    {"ReadPastTheLastRegister", Hex("03 FF FF 00 02"), Exception::IllegalAddress},
    {"WriteSingle", Hex("06 01 F4 00 05"), std::nullopt, 0x1F4, 1},
    {"WriteSingleShort", Hex("06 01 F4 00"), Exception::IllegalValue},
    {"WriteMultiple", Hex("10 01 F4 00 02 04 00 05 00 06"), std::nullopt, 0x1F4, 2},
    {"WriteMultiple123", WriteOf(123), std::nullopt, 0, 123},
    {"WriteMultiple124", WriteOf(124), Exception::IllegalValue},
    {"WriteMultipleNone", Hex("10 01 F4 00 00 00"), Exception::IllegalValue},
    {"WriteMultipleCountAndBytesDiffer", Hex("10 01 F4 00 02 02 00 05"), Exception::IllegalValue},
    {"WriteMultipleCutShort", Hex("10 01 F4 00 02 04 00 05"), Exception::IllegalValue},
    {"WriteMultipleBeforeByteCount", Hex("10 01 F4 00 01"), Exception::IllegalValue},
    {"WriteMultiplePastTheLastRegister", Hex("10 FF FF 00 02 04 00 05 00 06"),
     Exception::IllegalAddress},
    {"ReadInput", Hex("04 00 00 00 01"), Exception::IllegalFunction},
    {"WriteCoil", Hex("05 00 00 FF 00"), Exception::IllegalFunction},
    {"Empty", {}, Exception::IllegalFunction},
};

class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTest, IsJudgedAsTheModuleJudgesIt) {
    const ShapeCase& c = GetParam();
    const RequestShape s = CheckRequest(c.pdu);
    EXPECT_EQ(s.refusal, c.refusal);
    // Also keeps the Empty row, which is refused, from being indexed at pdu[0].
    if (!c.refusal) {
        EXPECT_EQ(s.function, c.pdu[0]);
        EXPECT_EQ(s.start, c.start);
        EXPECT_EQ(s.count, c.count);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ShapeTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests (RTU payloads) with the reply pymodbus 3.0's server side builds for them
// (ModbusRtuFramer.buildPacket of the matching response).
struct ReplyLengthCase {
    const char* name;
    // nullptr stands for the write of all 32 registers, which the test builds instead of spelling
    // out.
    const char* request;
    const char* pymodbusReply;  // nullptr: the request does not tell
};

// Six registers give 3 + 12 + 2 = 17 bytes. Coils and inputs are packed eight to a byte and
// rounded up, so ten coils take 2 data bytes and a reply of 7, while eight inputs take 1 and a
// reply of 6.
const ReplyLengthCase kReplyLengths[] = {
    {"ModuleBlock", "01 03 00 1E 00 06", "01 03 0C 00 01 00 05 01 5E 2F 23 00 00 00 00 14 8D"},
    {"OneRegister", "01 03 00 28 00 01", "01 03 02 00 FA 38 07"},
    {"InputRegisters", "01 04 00 00 00 03", "01 04 06 00 01 00 02 00 03 BC 92"},
    {"TenCoils", "01 01 00 00 00 0A", "01 01 02 FF 03 B8 0D"},
    {"EightInputs", "01 02 00 00 00 08", "01 02 01 00 A1 88"},
    {"WriteSingle", "01 06 01 F4 00 05", "01 06 01 F4 00 05 09 C7"},
    {"WriteAllChannels", nullptr, "01 10 00 DC 00 20 00 2B"},
    {"ReportId", "01 11", nullptr},
    {"TooShortToTell", "01 03 00 28", nullptr},
};

class ReplyLengthTest : public ::testing::TestWithParam<ReplyLengthCase> {};

TEST_P(ReplyLengthTest, ComesFromTheRequest) {
    const ReplyLengthCase& c = GetParam();
    const Bytes request = c.request ? Hex(c.request) : WriteMultipleRequest(1, 0xDC, AllThree());
    const std::optional<std::size_t> length = ReplyLength(request);
    if (!c.pymodbusReply) {
        // No length must be given rather than a guess, both when the function's reply varies in
        // size and when the request is cut short.
        EXPECT_FALSE(length);
        return;
    }
    const Bytes reply = Hex(c.pymodbusReply);
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, reply.size());
    EXPECT_TRUE(CrcOk(reply));
    // The same length from the reply's own header, and with the frame as sent (CRC included).
    EXPECT_EQ(ExpectedReplyLength(reply.data(), reply.size()).bytes, reply.size());
    EXPECT_EQ(ReplyLength(codec::AppendCRC(request)), length);
}

INSTANTIATE_TEST_SUITE_P(Pymodbus, ReplyLengthTest, ::testing::ValuesIn(kReplyLengths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Exceptions, KeepTheirWordsAndGatewaysTellSilence) {
    EXPECT_EQ(ExceptionText(CodeOf(Exception::PathUnavailable)), "gateway path unavailable");
    EXPECT_EQ(ExceptionText(CodeOf(Exception::TargetFailed)),
              "the module behind the gateway did not answer");
    // Every one-byte code is tried, so a neighbour such as 0x09 or 0x0C cannot be counted as
    // silence unnoticed.
    for (int code = 0; code < 256; ++code)
        EXPECT_EQ(IsGatewaySilence(code), code == 0x0A || code == 0x0B) << code;
    // pymodbus: ExceptionResponse(0x03, 0x0B) on unit 9.
    EXPECT_EQ(codec::GetHEXString(ExceptionReply(9, kReadHolding, Exception::TargetFailed)),
              "09 83 0B 81 35");
    // The PDU form has no station and no CRC: 0x10 with the top bit set is 0x90, followed by the
    // code.
    EXPECT_EQ(ExceptionPdu(kWriteMultiple, Exception::PathUnavailable), Hex("90 0A"));
}

TEST(ReplyWords, TakesTheDataWordsOnlyAndNeverReadsPastTheFrame) {
    // Byte count 04 gives two words; the two CRC bytes behind them must not become a third.
    EXPECT_EQ(ReplyWords(codec::AppendCRC(Hex("01 03 04 00 FA FF 38"))),
              (std::vector<std::uint16_t>{0x00FA, 0xFF38}));
    // A byte count larger than the frame gives only the words that are there.
    EXPECT_EQ(ReplyWords(codec::AppendCRC(Hex("01 03 40 00 FA"))),
              (std::vector<std::uint16_t>{0x00FA}));
    // Too short to hold a byte count, so there are no words to give.
    EXPECT_TRUE(ReplyWords(Hex("01 03")).empty());
}

// ---- the asynchronous engine's own rules ---------------------------------------------------

constexpr int kPort = 2;

// The clock is declared first because the library and the timer are built on it; members are
// destroyed in reverse order, so it also outlives them.
class AsyncTest : public ::testing::Test {
  protected:
    VirtualClock clock{500};
    FakeSerialLib lib{&clock};
    std::unique_ptr<VirtualTimer> timer = clock.makeTimer();
    EngineOptions opts() {
        EngineOptions o;
        o.timeoutMs = 200;
        // Without retries, one start means at most one request on the line, which keeps the write
        // count and the time-out simple to predict.
        o.retries = 0;
        return o;
    }
    void SetUp() override {
        // The fake library is told which port exists before the open is tried.
        lib.setOpenable({kPort});
        ASSERT_EQ(lib.sio_open(kPort), SIO_OK);
    }
    // Answers a read 10 ms after it was written, with one register of value 250 from station 1.
    // The reply is fixed, so it suits only requests for a single register of that station.
    void answerReads() {
        lib.onWrite = [this](int port, const Bytes& f) {
            if (f.size() >= 2 && f[1] == kReadHolding)
                lib.queueIncoming(port, codec::AppendCRC(Hex("01 03 02 00 FA")),
                                  clock.GetTickCount() + 10);
        };
    }
};

TEST_F(AsyncTest, ASecondStartWhileBusyIsRefusedAndSendsNothing) {
    AsyncTransactor t(lib, clock, *timer, kPort, opts());
    // Nothing is set to answer, so this transaction stays open while the others are tried.
    ASSERT_TRUE(t.start(ReadHoldingRequest(1, 0x28, 1), [](const Reply&) {}));
    EXPECT_FALSE(t.start(ReadHoldingRequest(1, 0x29, 1), [](const Reply&) {}));
    EXPECT_FALSE(t.start(Bytes{1}, [](const Reply&) {}));
    // The clock has not moved, so the one write was made inside start() itself; the refused calls
    // added none.
    EXPECT_EQ(lib.written.size(), 1u);
}

TEST_F(AsyncTest, CancelledTransactionNeverReports) {
    answerReads();
    AsyncTransactor t(lib, clock, *timer, kPort, opts());
    int calls = 0;
    ASSERT_TRUE(t.start(ReadHoldingRequest(1, 0x28, 1), [&](const Reply&) { ++calls; }));
    // Stops at 3 ms, with the reply not due until 10 ms, so the cancel falls in the middle of the
    // wait.
    clock.advance(3);
    t.cancel();
    EXPECT_FALSE(t.busy());
    EXPECT_FALSE(timer->enabled());
    // Runs past both the reply's arrival and the 200 ms time-out, the two events that could still
    // have led to a report.
    clock.advance(1000);
    EXPECT_EQ(calls, 0);
}

TEST_F(AsyncTest, DestroyedMidTransactionIsSafe) {
    answerReads();
    int calls = 0;
    {
        // The timer and the library belong to the fixture and outlive this object, so a handler
        // left behind would be called on a destroyed transactor when the clock moves on.
        AsyncTransactor t(lib, clock, *timer, kPort, opts());
        ASSERT_TRUE(t.start(ReadHoldingRequest(1, 0x28, 1), [&](const Reply&) { ++calls; }));
        clock.advance(2);
    }
    clock.advance(1000);
    EXPECT_EQ(calls, 0);
}

TEST_F(AsyncTest, AFailedWriteIsReportedFromALaterTick) {
    lib.failCall("sio_write", SIO_WRITETIMEOUT);
    AsyncTransactor t(lib, clock, *timer, kPort, opts());
    std::optional<Reply> verdict;
    // start() still returns true when the write fails; the failure reaches the caller through the
    // callback alone, and never from within start().
    ASSERT_TRUE(t.start(ReadHoldingRequest(1, 0x28, 1), [&](const Reply& r) { verdict = r; }));
    EXPECT_FALSE(verdict);
    clock.advance(1);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->outcome, Outcome::PortError);
}

TEST_F(AsyncTest, TheVerdictMayStartTheNextTransaction) {
    answerReads();
    AsyncTransactor t(lib, clock, *timer, kPort, opts());
    std::vector<Outcome> outcomes;
    // A named std::function lets the callback pass itself to the next start(). The engine must
    // already be free when it reports, or that start would be refused.
    std::function<void(const Reply&)> next = [&](const Reply& r) {
        outcomes.push_back(r.outcome);
        if (outcomes.size() < 3) {
            EXPECT_TRUE(t.start(ReadHoldingRequest(1, 0x28, 1), next));
        }
    };
    ASSERT_TRUE(t.start(ReadHoldingRequest(1, 0x28, 1), next));
    // Three exchanges at about 10 ms each fit well within the limit, which only keeps a stalled
    // chain from running on.
    EXPECT_TRUE(clock.advanceUntil([&] { return outcomes.size() == 3; }, 1000));
    EXPECT_EQ(outcomes, std::vector<Outcome>(3, Outcome::Ok));
    // After the last verdict nothing was started, so the timer must be off again.
    EXPECT_FALSE(timer->enabled());
}

}  // namespace
}  // namespace kv52::rtu
