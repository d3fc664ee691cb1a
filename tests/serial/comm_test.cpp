// The link against the recording serial library, in virtual time.
#include "serial/comm.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/virtual_time.h"
#include "serial/line_tables.h"
#include "serial/sio_fake.h"

namespace kv52 {
namespace {

using Calls = std::vector<SioCall>;

// Every test built on this fixture runs the link on a clock that moves only when the test calls
// advance, so nothing is polled until then. The usual path is to open a port, queue bytes with
// arrive, advance the clock so that timer ticks read them, and then compare lib.calls, the read
// counter and onCommAt with exact expectations.
class LinkTest : public ::testing::Test {
protected:
    // Declared in this order so the link goes first, then its timer, then the clock.
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    std::unique_ptr<VirtualTimer> timer = clock.makeTimer();
    std::unique_ptr<cComm> link = std::make_unique<cComm>(lib, clock);
    // The times come from now(), which counts from zero, while GetTickCount() starts at the 5000
    // given to the clock. A test that opens at once and finds 200 here is therefore looking at 200
    // ms after the open.
    std::vector<std::uint64_t> onCommAt;  // virtual ms of every OnComm

    void SetUp() override {
        // Port 2 is left out on purpose of the refusal rows, where opening it has to fail without
        // any forced error.
        lib.setOpenable({1, 3});
        link->InitObject(*timer);
        link->OnComm.subscribe([this] { onCommAt.push_back(clock.now()); });
    }
    // The log is emptied after the open, so tests that use this helper compare only the calls made
    // afterwards. A failed ASSERT returns from this helper alone; the calling test carries on.
    void openAt(int rate, int stop = 0, int parity = 0, int port = 1) {
        ASSERT_EQ(link->OpenComm(port, rate, stop, parity), 0);
        lib.clearLog();
    }
    // Bytes the port delivers `afterMs` from now.
    void arrive(const Bytes& bytes, std::uint64_t afterMs, int port = 1) {
        // The fake expects an absolute tick value, so the delay is added to the current tick count
        // rather than passed as it is.
        lib.queueIncoming(port, bytes, clock.GetTickCount() + static_cast<std::uint32_t>(afterMs));
    }
};

TEST_F(LinkTest, InitObjectStopsTheTimerAndSetsFiftyMilliseconds) {
    auto other = clock.makeTimer();
    // Running with another interval beforehand makes both effects of InitObject visible: the timer
    // stops and 1000 becomes 50.
    other->setInterval(1000);
    other->setEnabled(true);
    link->InitObject(*other);
    EXPECT_FALSE(other->enabled());
    EXPECT_EQ(other->interval(), 50);
    EXPECT_EQ(link->OpenComm(1, 9600, 0, 0), 0);
    EXPECT_TRUE(other->enabled());
    EXPECT_FALSE(timer->enabled()) << "the first timer is no longer the link's";
    // The link's destructor stops the timer it holds, and this timer is a local that dies at the
    // end of the body, ahead of the fixture's link.
    link.reset();  // before `other` goes
}

TEST_F(LinkTest, OpenCommConfiguresInOrderAndStartsPolling) {
    EXPECT_FALSE(timer->enabled());
    EXPECT_EQ(link->OpenComm(1, 9600, 0, 0), 0);
    // The order matters as well as the content. The rate 9600 goes to the library as its code 12,
    // and sio_getbaud has to come before sio_SetWriteTimeouts because the timeout is worked out
    // from the rate the library reports.
    EXPECT_EQ(lib.calls, (Calls{{"sio_open", {1}},
                                {"sio_ioctl", {1, 12, 3}},
                                {"sio_flowctrl", {1, 0}},
                                {"sio_DTR", {1, 1}},
                                {"sio_RTS", {1, 1}},
                                {"sio_getbaud", {1}},
                                {"sio_SetWriteTimeouts", {1, 100}}}));
    EXPECT_TRUE(link->PortOpen());
    EXPECT_TRUE(timer->enabled());
    EXPECT_EQ(timer->interval(), 50);
}

// The expected mode is the sum of separate bits: 3 for the data bits, 4 more for stopBit 1, and 0,
// 8 or 24 for parity 0, 1 or 2. The row {1, 2} therefore gives 3 + 4 + 24 = 31.
struct ModeCase {
    int stopBit;
    int parity;
    int mode;
};

class LineModeTest : public LinkTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(LineModeTest, ModeIsParityOrDataBitsOrStopBits) {
    const auto& c = GetParam();
    ASSERT_EQ(link->OpenComm(3, 19200, c.stopBit, c.parity), 0);
    // Entry 0 of the log is sio_open, so entry 1 is the ioctl; 13 is the code of 19200.
    EXPECT_EQ(lib.calls.at(1), (SioCall{"sio_ioctl", {3, 13, c.mode}}));
}

INSTANTIATE_TEST_SUITE_P(Rows, LineModeTest,
                         ::testing::Values(ModeCase{0, 0, 3}, ModeCase{0, 1, 11}, ModeCase{0, 2, 27},
                                           ModeCase{1, 0, 7}, ModeCase{1, 1, 15}, ModeCase{1, 2, 31}),
                         [](const auto& info) {
                             return "StopBit" + std::to_string(info.param.stopBit) + "Parity" +
                                    std::to_string(info.param.parity);
                         });

// Stop bit and parity choices live in the link and survive CloseComm. The first open leaves 4 and
// 24 behind, the values 7 and 5 match no known choice, and so the second open sends 3 + 4 + 24 =
// 31 again.
TEST_F(LinkTest, UnknownStopBitAndParityKeepThePreviousChoice) {
    ASSERT_EQ(link->OpenComm(1, 9600, 1, 2), 0);
    link->CloseComm();
    lib.clearLog();
    ASSERT_EQ(link->OpenComm(1, 9600, 7, 5), 0);
    EXPECT_EQ(lib.calls.at(1), (SioCall{"sio_ioctl", {1, 12, 31}}));
    EXPECT_EQ(link->StopBitsCode(), 4);
    EXPECT_EQ(link->ParityCode(), 24);
}

// The second call differs from the first in port, rate, stop bit and parity, so a value stored
// before the already-open check would show up in one of the getters below.
TEST_F(LinkTest, AlreadyOpenAnswersTwoAndChangesNothing) {
    openAt(9600, 1, 1);
    // An unchanged due time shows that the poll was not restarted; the enabled flag alone could
    // not tell.
    const auto dueBefore = timer->dueAt();
    EXPECT_EQ(link->OpenComm(3, 300, 0, 2), 2);
    EXPECT_TRUE(lib.calls.empty());
    EXPECT_EQ(link->PortNo(), 1);
    EXPECT_EQ(link->BaudCode(), 12);
    EXPECT_EQ(link->StopBitsCode(), 4);
    EXPECT_EQ(link->ParityCode(), 8);
    EXPECT_TRUE(timer->enabled());
    EXPECT_EQ(timer->dueAt(), dueBefore);
}

// Port 3 can be opened, so the answer 3 comes from the rate alone and is given before sio_open.
// The value 9601 shows that the lookup wants an exact match, not the nearest rate.
TEST_F(LinkTest, RateOutsideTheTableAnswersThreeWithoutTouchingLibraryOrTimer) {
    for (const int rate : {43000, 56000, 0, -9600, 9601}) {
        // Both timer states are tried because this refusal must leave the timer as it was, unlike
        // answer 1, which switches it off.
        for (const bool timerRunning : {false, true}) {
            timer->setEnabled(timerRunning);
            lib.clearLog();
            EXPECT_EQ(link->OpenComm(3, rate, 1, 2), 3) << rate;
            EXPECT_TRUE(lib.calls.empty()) << rate;
            EXPECT_FALSE(link->PortOpen());
            EXPECT_EQ(timer->enabled(), timerRunning) << rate;
            EXPECT_EQ(link->BaudCode(), -1);
        }
    }
}

struct RefusalCase {
    const char* name;
    const char* failing;  // the call the library refuses
    int port;
    // This is the complete log of the attempt. It ends with sio_close in each row, even where
    // sio_open itself was refused.
    Calls expected;
};

class RefusalTest : public LinkTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, AnswersOneClosesAgainAndLeavesTheTimerOff) {
    const auto& c = GetParam();
    timer->setEnabled(true);  // running, as after an earlier CloseComm
    // An empty name forces no failure; in that row the port number is what the library refuses.
    if (*c.failing) lib.failCall(c.failing, SIO_FAIL);
    EXPECT_EQ(link->OpenComm(c.port, 9600, 0, 0), 1);
    EXPECT_EQ(lib.calls, c.expected);
    EXPECT_FALSE(link->PortOpen());
    EXPECT_FALSE(timer->enabled());
}

// From IoctlRefused on, each row refuses one step later in the opening sequence, so the expected
// log grows by one call and shows that nothing after the refused step is tried.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusalTest,
    ::testing::Values(
        RefusalCase{"NoSuchPort", "", 2, {{"sio_open", {2}}, {"sio_close", {2}}}},
        RefusalCase{"OpenRefused", "sio_open", 1, {{"sio_open", {1}}, {"sio_close", {1}}}},
        RefusalCase{"IoctlRefused",
                    "sio_ioctl",
                    1,
                    {{"sio_open", {1}}, {"sio_ioctl", {1, 12, 3}}, {"sio_close", {1}}}},
        RefusalCase{"FlowRefused",
                    "sio_flowctrl",
                    1,
                    {{"sio_open", {1}}, {"sio_ioctl", {1, 12, 3}}, {"sio_flowctrl", {1, 0}}, {"sio_close", {1}}}},
        RefusalCase{"DtrRefused",
                    "sio_DTR",
                    1,
                    {{"sio_open", {1}},
                     {"sio_ioctl", {1, 12, 3}},
                     {"sio_flowctrl", {1, 0}},
                     {"sio_DTR", {1, 1}},
                     {"sio_close", {1}}}},
        RefusalCase{"RtsRefused",
                    "sio_RTS",
                    1,
                    {{"sio_open", {1}},
                     {"sio_ioctl", {1, 12, 3}},
                     {"sio_flowctrl", {1, 0}},
                     {"sio_DTR", {1, 1}},
                     {"sio_RTS", {1, 1}},
                     {"sio_close", {1}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The forWrite figures equal 512000 divided by the reported rate, rounded to the nearest whole
// number and never below 512. For 300 that is 1706.67, so 1707; for 1200 it is 426.67, so the
// floor of 512 applies. The standing figure is 100 in all rows but the last, where a reported rate
// of 10 gives 300.
struct WriteTimeoutCase {
    int rate;
    long reportedRate;  // what sio_getbaud answers
    int standing;       // set while configuring
    int forWrite;       // in force during sio_write
};

class WriteTimeoutTest : public LinkTest, public ::testing::WithParamInterface<WriteTimeoutCase> {};

TEST_P(WriteTimeoutTest, WriteUsesItsOwnTimeoutAndRestoresTheStandingOne) {
    const auto& c = GetParam();
    // This has to be set before the open, since OpenComm already asks for the rate to work out the
    // standing timeout.
    lib.setGetBaudResult(c.reportedRate);
    ASSERT_EQ(link->OpenComm(1, c.rate, 0, 0), 0);
    EXPECT_EQ(lib.calls.back(), (SioCall{"sio_SetWriteTimeouts", {1, c.standing}}));
    lib.clearLog();

    const Bytes frame = {0x01, 0x03, 0x00, 0x1F, 0x00, 0x01, 0xB5, 0xCC};
    link->SendData(frame);
    // SendData looks up the timeout in force and asks for the rate afresh, sets the longer timeout
    // only around the write, and then puts the old value back.
    EXPECT_EQ(lib.calls, (Calls{{"sio_GetWriteTimeouts", {1}},
                                {"sio_getbaud", {1}},
                                {"sio_SetWriteTimeouts", {1, c.forWrite}},
                                {"sio_write", {1, 8}},
                                {"sio_SetWriteTimeouts", {1, c.standing}}}));
    // The fake notes the timeout at the moment of sio_write, which proves that the longer value
    // was in force then and not merely set at some point.
    EXPECT_EQ(lib.timeoutsAtWrite, std::vector<std::int32_t>{c.forWrite});
    EXPECT_EQ(lib.written, std::vector<Bytes>{frame});
    EXPECT_EQ(lib.writeTimeout(1), c.standing);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WriteTimeoutTest,
    ::testing::Values(WriteTimeoutCase{9600, 9600, 100, 512}, WriteTimeoutCase{921600, 921600, 100, 512},
                      WriteTimeoutCase{1200, 1200, 100, 512}, WriteTimeoutCase{600, 600, 100, 853},
                      WriteTimeoutCase{300, 300, 100, 1707}, WriteTimeoutCase{150, 150, 100, 3413},
                      WriteTimeoutCase{134, 134, 100, 3821}, WriteTimeoutCase{110, 110, 100, 4655},
                      WriteTimeoutCase{75, 75, 100, 6827}, WriteTimeoutCase{50, 50, 100, 10240},
                      // A library that cannot tell the rate: floors instead of a division by zero.
                      WriteTimeoutCase{9600, 0, 100, 512}, WriteTimeoutCase{9600, -1, 100, 512},
                      WriteTimeoutCase{9600, SIO_IOERROR, 100, 512},
                      // A slow rate the library reports although the table has none like it.
                      WriteTimeoutCase{9600, 10, 300, 51200}),
    [](const auto& info) {
        const long r = info.param.reportedRate;
        // A minus sign is not allowed in a test name, so negative answers are spelled out. The
        // reported rate must be part of the name because several rows share the rate 9600.
        return "Rate" + std::to_string(info.param.rate) + "Reported" +
               (r < 0 ? "Minus" + std::to_string(-r) : std::to_string(r));
    });

// Listeners run in the order they subscribed, and an empty frame is announced like any other,
// which gives the bare "a:" and "b:".
TEST_F(LinkTest, OnSendReachesEveryListenerWithTheFrame) {
    openAt(9600);
    std::vector<std::string> seen;
    link->OnSend.subscribe([&](const Bytes& b) { seen.push_back("a:" + codec::GetHEXString(b)); });
    link->OnSend.subscribe([&](const Bytes& b) { seen.push_back("b:" + codec::GetHEXString(b)); });
    link->SendData({0x01, 0x06});
    link->SendData({});
    EXPECT_EQ(seen, (std::vector<std::string>{"a:01 06", "b:01 06", "a:", "b:"}));
}

// Silence is counted from the tick that read the bytes, not from their arrival. Counted from the
// arrival at 20, the tick at 150 would already see 130 ms and end the reply; counted from the
// reading tick at 50 it sees exactly 100, so the end comes at 200.
TEST_F(LinkTest, ReplyEndsOnTheFirstTickMoreThanAHundredMillisecondsAfterItsLastByte) {
    openAt(9600);
    // Ticks come at 50, 100, 150 ... ms after the open; the reply is read by the tick at 50.
    arrive({0x01, 0x03}, 20);
    clock.advance(199);
    EXPECT_TRUE(onCommAt.empty()) << "at 150, 100 ms after the reading tick is not more than 100";
    EXPECT_EQ(link->DataLen(), 2);
    // Collected bytes alone do not make the link idle; it stays busy until the silence has ended
    // the reply.
    EXPECT_FALSE(link->Idle());
    clock.advance(1);
    EXPECT_EQ(onCommAt, std::vector<std::uint64_t>{200});
    EXPECT_TRUE(link->Idle());
    clock.advance(1000);
    EXPECT_EQ(onCommAt.size(), 1u) << "one event per reply";
}

// With a gap of 60 the second burst arrives at 70, is read at 100 and ends at 250. With 100 it
// arrives at 110 and is read at 150, just when the silence stands at exactly 100, so the bursts
// still join and end at 300. With 250 the first reply ends at 200, and the second, read at 300,
// ends at 450.
struct BurstCase {
    std::uint64_t gapMs;
    std::vector<std::uint64_t> events;
};

class BurstTest : public LinkTest, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BurstTest, GapsUpToAHundredMillisecondsJoinBursts) {
    openAt(9600);
    arrive({0x01, 0x03, 0x02}, 10);  // read by the tick at 50
    arrive({0x00, 0x7B, 0xF8, 0x67}, 10 + GetParam().gapMs);
    clock.advance(1000);
    EXPECT_EQ(onCommAt, GetParam().events);
    EXPECT_EQ(link->GetData(), (Bytes{0x01, 0x03, 0x02, 0x00, 0x7B, 0xF8, 0x67}))
        << "nobody took the first reply: the bytes of both wait together";
}

INSTANTIATE_TEST_SUITE_P(Rows, BurstTest,
                         ::testing::Values(BurstCase{60, {250}}, BurstCase{100, {300}},
                                           BurstCase{250, {200, 450}}),
                         [](const auto& info) { return "Gap" + std::to_string(info.param.gapMs) + "ms"; });

// Borrowing suspends the reading, not the timer. Bytes that arrive meanwhile stay queued on the
// port, and the link's buffer stays empty.
TEST_F(LinkTest, WhileBorrowedThePollLeavesTheBytesOnThePortForTheBorrower) {
    openAt(9600);
    link->setBorrowed(true);
    arrive({0x01, 0x03, 0x02}, 10);
    const std::uint64_t readsBefore = lib.readCount;
    clock.advance(1000);
    EXPECT_EQ(lib.readCount, readsBefore) << "no read while borrowed";
    EXPECT_TRUE(onCommAt.empty());
    EXPECT_EQ(link->DataLen(), 0);
    EXPECT_TRUE(timer->enabled()) << "the poll keeps running and resumes on release";

    // What the borrower left on the port is the link's again once the line is handed back.
    link->setBorrowed(false);
    // The line is released at 1000, so the tick at 1050 reads the waiting bytes and the one at
    // 1200 is the first to see more than 100 ms of silence.
    clock.advance(200);
    EXPECT_EQ(onCommAt, std::vector<std::uint64_t>{1200});
    EXPECT_EQ(link->GetData(), (Bytes{0x01, 0x03, 0x02}));
}

// GetData never returns an empty result here: with nothing waiting it gives the first byte of its
// buffer, which is zero at the start and afterwards a leftover of the last reply. A caller cannot
// tell this from a real one-byte reply by the result, so DataLen() has to be asked.
TEST_F(LinkTest, GetDataWithNothingWaitingGivesOneByte) {
    EXPECT_EQ(link->GetData(), Bytes{0x00}) << "nothing ever received";
    openAt(9600);
    arrive({0x7E, 0x01}, 0);
    clock.advance(200);
    EXPECT_EQ(link->GetData(), (Bytes{0x7E, 0x01}));
    EXPECT_EQ(link->GetData(), Bytes{0x7E}) << "the first byte of the reply taken last";
    EXPECT_EQ(link->DataLen(), 0);
    arrive({0x09}, 0);
    clock.advance(200);
    EXPECT_EQ(link->GetData(), Bytes{0x09});
    EXPECT_EQ(link->GetData(), Bytes{0x09});
}

// The fixture's own listener makes three in all. One of them empties the buffer in the middle of
// the event, and the one subscribed after it must still be called.
TEST_F(LinkTest, EveryOnCommListenerRunsInsideTheTickAndMayTakeTheData) {
    openAt(9600);
    Bytes taken;
    int second = 0;
    link->OnComm.subscribe([&] { taken = link->GetData(); });
    link->OnComm.subscribe([&] { ++second; });
    arrive({0x01, 0x02, 0x03}, 0);
    clock.advance(300);
    EXPECT_EQ(taken, (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(onCommAt.size(), 1u);
}

TEST_F(LinkTest, GetComPortListTriesOneToAHundredAndClosesEach) {
    const struct {
        std::set<int> openable;
        std::vector<std::int32_t> found;
    } rows[] = {{{1, 3}, {1, 3}}, {{}, {}}, {{100, 2, 57}, {2, 57, 100}}};
    for (const auto& r : rows) {
        lib.setOpenable(r.openable);
        lib.clearLog();
        // The stale 42 and the wrong length show that the list is replaced, not appended to.
        std::vector<std::int32_t> list = {42};
        EXPECT_EQ(link->GetComPortList(list), static_cast<std::int32_t>(r.found.size()));
        std::vector<std::int32_t> expected = r.found;
        // The list has 100 entries whatever is found: the ports come first and zeros fill the
        // rest, so only the return value tells how many entries count.
        expected.resize(100, 0);
        EXPECT_EQ(list, expected);
        Calls calls;
        // Each number is closed straight after its attempt, also where the open failed, so no port
        // is held while the next is tried.
        for (int n = 1; n <= 100; ++n) {
            calls.push_back({"sio_open", {n}});
            calls.push_back({"sio_close", {n}});
        }
        EXPECT_EQ(lib.calls, calls);
        for (int n : r.openable) EXPECT_FALSE(lib.isOpen(n));
    }
}

// Closing discards nothing. The two bytes read at 50 stay in the link, and because the timer goes
// on ticking, the silence test still ends the reply at 200 with the port already closed.
TEST_F(LinkTest, CloseCommLeavesTheTimerAndEndsAHalfCollectedReply) {
    openAt(9600);
    arrive({0x01, 0x03}, 0);
    clock.advance(50);
    ASSERT_EQ(link->DataLen(), 2);
    link->CloseComm();
    // The tick at 50 has read the port, yet the log holds only the close: reads are counted in
    // readCount and do not appear in calls.
    EXPECT_EQ(lib.calls, (Calls{{"sio_close", {1}}}));
    EXPECT_FALSE(link->PortOpen());
    EXPECT_TRUE(timer->enabled());
    const auto readsBefore = lib.readCount;
    clock.advance(150);
    EXPECT_EQ(onCommAt, std::vector<std::uint64_t>{200});
    EXPECT_GT(lib.readCount, readsBefore) << "ticks go on reading the closed port";
    EXPECT_EQ(link->GetData(), (Bytes{0x01, 0x03}));
    link->CloseComm();  // closing again only repeats sio_close
    EXPECT_EQ(lib.calls.back(), (SioCall{"sio_close", {1}}));
}

// Neither closing nor opening clears the receive state, so a caller who wants a fresh start has to
// take the old bytes first. The link is not idle because the silence after the byte read at 50 has
// not yet passed.
TEST_F(LinkTest, OpenCommKeepsBytesWaitingFromBefore) {
    openAt(9600);
    arrive({0x05}, 0);
    clock.advance(50);
    link->CloseComm();
    ASSERT_EQ(link->OpenComm(1, 9600, 0, 0), 0);
    EXPECT_EQ(link->DataLen(), 1);
    EXPECT_FALSE(link->Idle());
}

TEST_F(LinkTest, MoreThanTheReceiveBufferKeepsTheFirstBytesAndDropsTheRest) {
    openAt(9600);
    Bytes flood(25000);
    // The pattern repeats only after 256 bytes and neighbouring values differ, so a byte lost or
    // doubled within the kept part shows in the comparison.
    for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<std::uint8_t>(i * 7);
    arrive(flood, 0);  // delivered 1024 bytes per tick, one tick every 50 ms
    // At 1024 bytes a tick the flood takes 25 ticks, since 24 ticks carry only 24576. The last
    // read falls at 1250 and the reply ends at 1400, inside the 1500 ms allowed.
    clock.advance(50 * 30);
    EXPECT_EQ(onCommAt.size(), 1u);
    EXPECT_EQ(link->DataLen(), cComm::kRecvBufSize);
    EXPECT_EQ(link->DroppedBytes(), 25000u - cComm::kRecvBufSize);
    EXPECT_EQ(link->GetData(), Bytes(flood.begin(), flood.begin() + cComm::kRecvBufSize));

    // Taking the data frees the buffer, so an overflow costs only the reply in which it happened.
    arrive({0xAB, 0xCD}, 0);
    clock.advance(200);
    EXPECT_EQ(link->GetData(), (Bytes{0xAB, 0xCD})) << "the next reply is whole again";
}

TEST_F(LinkTest, AReadThatClaimsMoreThanItsBufferIsCappedAtTheBuffer) {
    // A misbehaving library answering a length beyond what was asked.
    struct Liar final : public ISerialLib {
        FakeSerialLib& inner;
        explicit Liar(FakeSerialLib& f) : inner(f) {}
        int sio_open(int p) override { return inner.sio_open(p); }
        int sio_close(int p) override { return inner.sio_close(p); }
        int sio_ioctl(int p, int b, int m) override { return inner.sio_ioctl(p, b, m); }
        int sio_flowctrl(int p, int m) override { return inner.sio_flowctrl(p, m); }
        int sio_DTR(int p, int m) override { return inner.sio_DTR(p, m); }
        int sio_RTS(int p, int m) override { return inner.sio_RTS(p, m); }
        long sio_getbaud(int p) override { return inner.sio_getbaud(p); }
        int sio_read(int, std::uint8_t* buf, int len) override {
            std::fill(buf, buf + len, 0x11);
            // The buffer is filled just to its real length while four times that is claimed. A
            // link that believed the number would copy from beyond its own read buffer.
            return len * 4;
        }
        int sio_write(int p, const std::uint8_t* b, int l) override { return inner.sio_write(p, b, l); }
        int sio_GetWriteTimeouts(int p, std::int32_t& t) override { return inner.sio_GetWriteTimeouts(p, t); }
        int sio_SetWriteTimeouts(int p, std::int32_t t) override { return inner.sio_SetWriteTimeouts(p, t); }
    } liar(lib);
    // The timer is declared outside the inner block so that the link, whose destructor stops it,
    // is gone first.
    auto own = clock.makeTimer();
    {
        cComm l(liar, clock);
        l.InitObject(*own);
        ASSERT_EQ(l.OpenComm(1, 9600, 0, 0), 0);
        clock.advance(50);
        // A single tick has passed, so the count is that of one capped read.
        EXPECT_EQ(l.DataLen(), cComm::kReadBufSize);
    }
}

// The silence test must take the difference of two ticks modulo 2^32. With the last read at
// 0xFFFFFFFF, the tick 150 ms later shows 0x95, and the unsigned difference is still 150.
TEST_F(LinkTest, ReplyAcrossTheTickCounterWrapEndsOnTime) {
    // Ticks fall on start + 50 and start + 100 = lastByteTick; the counter wraps in between or
    // between the last read and the silence test.
    for (const std::uint32_t lastByteTick : {0xFFFFFFF0u, 0xFFFFFFFFu, 0x00000001u, 0x00000030u}) {
        // The subtraction may itself wrap: for 0x00000001 the clock starts at 0xFFFFFF9D and
        // passes zero between the first and second reading ticks.
        VirtualClock wrapping(lastByteTick - 100);
        FakeSerialLib fake(&wrapping);
        fake.setOpenable({1});
        auto t = wrapping.makeTimer();
        cComm l(fake, wrapping);
        std::vector<std::uint64_t> events;
        l.OnComm.subscribe([&] { events.push_back(wrapping.now()); });
        l.InitObject(*t);
        ASSERT_EQ(l.OpenComm(1, 9600, 0, 0), 0);
        fake.queueIncoming(1, {0x01}, lastByteTick - 60);
        fake.queueIncoming(1, {0x02}, lastByteTick);
        wrapping.advance(1000);
        // The last byte is read at 100; at 200 the silence is exactly 100 ms and not enough, so
        // the event comes at 250. These are now() values, which do not wrap with the tick counter.
        EXPECT_EQ(events, std::vector<std::uint64_t>{100 + 150}) << std::hex << lastByteTick;
        EXPECT_EQ(l.GetData(), (Bytes{0x01, 0x02}));
    }
}

// A failing read is neither retried within the tick nor treated as activity: 10000 ms at 50 ms a
// tick give 200 reads, and the silence after the byte read at 50 still runs out at 200.
TEST_F(LinkTest, ADeviceThatVanishesIsPolledCalmlyAndRaisesNothing) {
    openAt(9600);
    arrive({0x01}, 0);
    clock.advance(50);
    lib.failCall("sio_read", SIO_IOERROR);
    const auto readsBefore = lib.readCount;
    clock.advance(10000);
    EXPECT_EQ(lib.readCount - readsBefore, 200u) << "one read per 50 ms tick, no more";
    EXPECT_EQ(onCommAt, std::vector<std::uint64_t>{200}) << "the bytes before the loss still end";
    lib.clearFailures();
    link->CloseComm();
    EXPECT_EQ(link->OpenComm(1, 9600, 0, 0), 0) << "the port can be opened again";
}

// The timer belongs to the caller and outlives the link, so the destructor has to detach its
// handler as well as stop it. Starting the timer again afterwards is what shows the difference.
TEST_F(LinkTest, DestructionStopsTheTimerClosesThePortAndLeavesTheTimer) {
    openAt(9600);
    link.reset();
    EXPECT_EQ(lib.calls, (Calls{{"sio_close", {1}}}));
    EXPECT_FALSE(timer->enabled());
    EXPECT_EQ(timer->interval(), 50);
    timer->setEnabled(true);
    const auto reads = lib.readCount;
    clock.advance(500);  // ticks of a timer the link has left must not reach it
    EXPECT_EQ(lib.readCount, reads);
}

TEST(BaudTable, CodesAreRowNumbers) {
    // Building twice must not add or move rows; a second set would give code 20 a rate, which the
    // check near the end rules out.
    BuildLineTables();
    BuildLineTables();
    const struct {
        std::int32_t rate;
        int code;
    } rows[] = {{921600, 19}, {9600, 12}, {50, 0}, {7200, 11}, {115200, 16}, {57600, 15},
                {0, -1},      {56000, -1}, {43000, -1}, {-50, -1}, {9601, -1}};
    for (const auto& r : rows) {
        EXPECT_EQ(BaudToCode(r.rate), r.code) << r.rate;
        if (r.code >= 0) {
            EXPECT_EQ(BaudCodeToRate(r.code), r.rate);
        }
    }
    // The round trip over all 20 codes also proves that no rate occurs twice, since one of two
    // equal rows would come back with the other's code.
    for (int code = 0; code < 20; ++code) EXPECT_EQ(BaudToCode(BaudCodeToRate(code)), code);
    // Codes outside the table on either side give 0, a value that BaudToCode in turn answers with
    // -1.
    EXPECT_EQ(BaudCodeToRate(20), 0);
    EXPECT_EQ(BaudCodeToRate(-1), 0);
}

}  // namespace
}  // namespace kv52
