// The overview's work on the line in virtual time: the window's link opened on the recording
// serial library, a module answering behind it, and the session reading, writing and polling
// through the borrowed line.
#include <gtest/gtest.h>

#include "fake_module.h"
#include "overview/borrowed_line.h"
#include "overview/overview_session.h"
#include "rtu/rtu.h"

namespace kv52::overview {
namespace {

using test::FakeModule;

constexpr int kPort = 3;

// The clock comes first because the serial library, the timers and the link all take their time
// from it, and members are destroyed in reverse order. The callbacks given to the session capture
// `this` and use blockedWhy, holds and line, so those must outlive the session. TearDown therefore
// drops it explicitly, before any member goes.
class SessionTest : public ::testing::Test {
  protected:
    VirtualClock clock;
    FakeSerialLib lib{&clock};
    // Three separate timers, since each has its own user: the link polls on the first, the
    // borrowed line works a request on the second, and the session paces its readings on the
    // third. A test can then check one of them alone, as the shutdown test does with engineTimer.
    std::unique_ptr<VirtualTimer> linkTimer = clock.makeTimer();
    std::unique_ptr<VirtualTimer> engineTimer = clock.makeTimer();
    std::unique_ptr<VirtualTimer> pollTimer = clock.makeTimer();
    cComm comm{lib, clock};
    FakeModule module{lib, clock, kPort};
    // While this is non-empty, it is the reason the session gets for not sending, ahead of the
    // closed-port text. Setting it stands in for a running search.
    std::string blockedWhy;
    // Every hold call in order. {true, false} means that the line was taken once and given back
    // once, with no release between the requests of one job.
    std::vector<bool> holds;
    std::vector<std::string> messages;
    std::vector<Temperatures> readings;
    BorrowedLine line{[this] { return &comm; }, clock, *engineTimer};
    std::unique_ptr<OverviewSession> session;

    // The registers are filled before the session exists, and the log is cleared last, so frames
    // counted by a test are its own and not left from opening the port. Temperatures are in tenths
    // of a degree: channel index 5 holds 205, shown as 20.5, and index 31 holds 231. Each channel
    // gets a different temperature, so a shifted index would show, while K is 3950 throughout.
    void SetUp() override {
        lib.setOpenable({kPort});
        comm.InitObject(*linkTimer);
        ASSERT_EQ(comm.OpenComm(kPort, 9600, 0, 0), 0);
        for (int i = 0; i < 32; ++i) {
            module.regs[static_cast<std::uint16_t>(0x28 + i)] = static_cast<std::uint16_t>(200 + i);
            module.regs[static_cast<std::uint16_t>(0x604 + i)] = 3950;
        }
        module.regs[regs::kRandomId] = 4321;
        session = std::make_unique<OverviewSession>(
            OverviewSession::Deps{line, *pollTimer, clock, [] { return WallTime{}; },
                                  [this] {
                                      if (!blockedWhy.empty()) return blockedWhy;
                                      return line.closedText();
                                  },
                                  [this] { return line.line(); },
                                  [this](bool on) {
                                      holds.push_back(on);
                                      line.hold(on);
                                  }});
        session->onMessage = [this](const std::string& m) { messages.push_back(m); };
        session->onReading = [this](WallTime, const Temperatures& t) { readings.push_back(t); };
        lib.clearLog();
    }
    void TearDown() override { session.reset(); }

    // Steps virtual time until the session has no work left. False means that maxMs ran out first,
    // so callers assert the result rather than go on with a request still in flight.
    bool settle(std::uint64_t maxMs = 10000) {
        return clock.advanceUntil([&] { return !session->working(); }, maxMs);
    }
    // Drops the last two bytes of each frame, the CRC, so expectations can be written as plain
    // requests. Every frame in the log must have at least those two bytes.
    std::vector<Bytes> requests() const {
        std::vector<Bytes> out;
        for (const Bytes& f : lib.written) out.emplace_back(f.begin(), f.end() - 2);
        return out;
    }
    // Brings the session to the state most edit tests start from, with every value known from the
    // module, then clears the log and the request times so that later counts start at zero. An
    // ASSERT that fails in here leaves this helper only; the calling test still runs on.
    void readAll() {
        ASSERT_EQ(session->readAll(1), "");
        ASSERT_TRUE(settle());
        lib.clearLog();
        module.requestTimes.clear();
    }
};

TEST_F(SessionTest, ReadAllSendsTheBlockPlanAndHoldsTheMainWindowMeanwhile) {
    EXPECT_EQ(session->readAll(1), "");
    EXPECT_TRUE(comm.Borrowed()) << "the link's poll must leave the replies alone";
    ASSERT_TRUE(settle());
    std::vector<Bytes> expected;
    // Built from the plan itself, so moving a block does not break this comparison. The number of
    // blocks is pinned separately by the counters below: nine requests, nine replies.
    for (const auto& b : ReadAllPlan())
        expected.push_back(rtu::ReadHoldingRequest(1, b.start, b.count));
    EXPECT_EQ(requests(), expected);
    EXPECT_EQ(holds, (std::vector<bool>{true, false}));
    EXPECT_FALSE(comm.Borrowed());
    EXPECT_EQ(session->text(ChannelItem(5, Column::Temp)), "20.5");
    EXPECT_EQ(session->text(ChannelItem(31, Column::K)), "3950");
    EXPECT_EQ(session->text(ModuleItem(ModuleValue::Id)), "4321");
    EXPECT_EQ(session->cell(regs::kRandomId).state, CellState::Shown);
    EXPECT_EQ(messages.back(), "读取完成");
    EXPECT_EQ(session->counters().requests(), 9u);
    EXPECT_EQ(session->counters().replies(), 9u);
}

// Both calls give the reason at once. The empty holds list shows that the refusal comes before the
// line is borrowed, so there is nothing to release afterwards.
TEST_F(SessionTest, WithThePortClosedItSaysSoAndSendsNothing) {
    comm.CloseComm();
    lib.clearLog();
    EXPECT_EQ(session->readAll(1), "串口未打开!");
    EXPECT_EQ(session->startPolling(1, 1000), "串口未打开!");
    clock.advance(5000);
    EXPECT_TRUE(lib.written.empty());
    EXPECT_TRUE(holds.empty());
}

// The poll sends at 0. The slots at 1000, 2000 and 3000 fall into the search and are dropped, not
// queued: after the text is cleared at 3500, only the slot at 4000 sends, which makes two frames
// and not five.
TEST_F(SessionTest, WhileASearchRunsNothingIsSentEvenBySlotsOfARunningPoll) {
    ASSERT_EQ(session->startPolling(1, 1000), "");
    clock.advance(500);
    ASSERT_EQ(lib.written.size(), 1u);
    blockedWhy = "正在自动查找";
    EXPECT_EQ(session->readAll(1), "正在自动查找");
    clock.advance(3000);
    EXPECT_EQ(lib.written.size(), 1u);
    blockedWhy.clear();
    clock.advance(1000);
    EXPECT_EQ(lib.written.size(), 2u) << "the next slot after the search goes out";
}

// K of channel indexes 2 and 3 lies in neighbouring registers 0x606 and 0x607, so both go in one
// 0x10 frame, as 0x0BB8 (3000) and 0x0C1C (3100). The offset -1.5 becomes -15 tenths, 0xFFF1, and
// goes alone in a 0x06 frame to 0x1F4. That frame is first although its edit was made last,
// because the lower address leads. Both writes precede both reads, and a cell counts as confirmed
// once its value has been read back.
TEST_F(SessionTest, ThreeEditsAreWrittenInTwoFramesThenReadBackAndConfirmed) {
    readAll();
    EXPECT_EQ(session->edit(ChannelItem(2, Column::K), "3000"), "");
    EXPECT_EQ(session->edit(ChannelItem(3, Column::K), "3100"), "");
    EXPECT_EQ(session->edit(ChannelItem(0, Column::Offset), "-1.5"), "");
    EXPECT_EQ(session->editCount(), 3);
    EXPECT_EQ(session->cell(0x606).state, CellState::Edited);
    EXPECT_EQ(session->text(ChannelItem(0, Column::Offset)), "-1.5");
    ASSERT_EQ(session->writeChanges(1), "");
    ASSERT_TRUE(settle());
    EXPECT_EQ(requests(), (std::vector<Bytes>{
                              {0x01, 0x06, 0x01, 0xF4, 0xFF, 0xF1},
                              {0x01, 0x10, 0x06, 0x06, 0x00, 0x02, 0x04, 0x0B, 0xB8, 0x0C, 0x1C},
                              {0x01, 0x03, 0x01, 0xF4, 0x00, 0x01},
                              {0x01, 0x03, 0x06, 0x06, 0x00, 0x02},
                          }));
    EXPECT_EQ(module.regs[0x606], 3000);
    for (const std::uint16_t reg : {0x1F4, 0x606, 0x607}) {
        EXPECT_EQ(session->cell(reg).state, CellState::Confirmed) << reg;
    }
    EXPECT_EQ(session->editCount(), 0);
    EXPECT_EQ(messages.back(), "写入完成，读回一致");
}

// Channel numbers in a profile start at 1, so "3" is channel index 2, and its entries override
// those under "all". K 3950 equals what was read and makes no edit; 3000 at 0x606 and -15 at 0x1F6
// differ, which gives the two edits.
TEST_F(SessionTest, ALoadedProfileShowsItsDifferencesAsEditsAndWritesOnlyThem) {
    readAll();
    const profile::Loaded l = profile::ParseProfile(R"({"format": "kv52-profile", "version": 1,
        "channels": {"all": {"k": 3950}, "3": {"k": 3000, "offset": -1.5}}})");
    ASSERT_TRUE(l.profile) << l.error;
    EXPECT_EQ(session->loadProfile(*l.profile), 2) << "the module holds K 3950 everywhere else";
    EXPECT_EQ(session->editCount(), 2);
    EXPECT_EQ(session->cell(0x604).state, CellState::Shown);
    EXPECT_EQ(session->cell(0x606).state, CellState::Edited);
    EXPECT_EQ(session->text(ChannelItem(2, Column::Offset)), "-1.5");
    EXPECT_TRUE(requests().empty()) << "loading sends nothing";
    ASSERT_EQ(session->writeChanges(1), "");
    ASSERT_TRUE(settle());
    EXPECT_EQ(module.regs[0x606], 3000);
    EXPECT_EQ(module.regs[0x1F6], static_cast<std::uint16_t>(-15));
    EXPECT_EQ(messages.back(), "写入完成，读回一致");
}

// The profile is taken from the values read, so register 0x606 is saved as 3950 despite the
// pending 3000. The size is 4 settings of the module plus 5 for each of 32 channels, 164 in all.
TEST_F(SessionTest, TheModuleAsReadBecomesAProfile) {
    module.regs[regs::kBaudIndex] = 5;  // 9600: a baud index outside the list has no name
    readAll();
    EXPECT_EQ(session->edit(ChannelItem(2, Column::K), "3000"), "");  // an edit is not saved
    const profile::Profile p = session->profileOfModule({});
    EXPECT_EQ(p.meta.id, 4321);
    EXPECT_EQ(p.wanted().at(0x606), 3950);
    EXPECT_EQ(p.settings.size(), 4u + 5u * 32u);
}

// A module running at stop bits 1.5: its profile goes through the file and loads back into the
// overview as saved, holding nothing the module does not.
TEST_F(SessionTest, AProfileOfAModuleAtStopBits15LoadsBackAsSaved) {
    module.regs[regs::kStation] = 1;
    module.regs[regs::kBaudIndex] = 5;  // 9600
    module.regs[regs::kStopIndex] = 1;  // 1.5
    readAll();
    // Goes through the JSON text rather than handing the profile over directly, so a value that
    // the writer emits but the parser refuses fails here. Loading then counts 0 differences, since
    // the module still holds what was saved.
    const profile::Loaded l = profile::ParseProfile(profile::ToJson(session->profileOfModule({})));
    ASSERT_TRUE(l.profile) << l.error;
    EXPECT_EQ(l.profile->wanted().at(regs::kStopIndex), 1);
    EXPECT_EQ(session->loadProfile(*l.profile), 0);
    EXPECT_EQ(session->editCount(), 0);
}

// A stuck register keeps 3950 although 1000 was written. The write itself does not fail, so only
// the read-back reveals it, and the state is Differs rather than Failed. The cell then shows the
// value read, not the one asked for.
TEST_F(SessionTest, AValueTheModuleDoesNotKeepIsMarkedAsDiffering) {
    readAll();
    module.stuck.insert(0x604);
    session->edit(ChannelItem(0, Column::K), "1000");
    ASSERT_EQ(session->writeChanges(1), "");
    ASSERT_TRUE(settle());
    EXPECT_EQ(session->cell(0x604).state, CellState::Differs);
    EXPECT_EQ(session->text(ChannelItem(0, Column::K)), "3950") << "what the module holds";
}

struct FailCase {
    const char* name;
    bool silent;
    std::optional<std::uint8_t> exception;
    const char* note;
    std::size_t frames;  // with the retry of a request that got no reply
};

class WriteFailureTest : public SessionTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(WriteFailureTest, IsShownOnItsCellsAndNotReadBack) {
    readAll();
    session->edit(ChannelItem(0, Column::K), "1000");
    // Next to the first edit on purpose: 0x604 and 0x605 share one frame, so a single failure has
    // to mark both cells and be reported as two failed places.
    session->edit(ChannelItem(1, Column::K), "1001");
    // Set only after the first full read, which needs a module that answers. Silence costs two
    // frames, the request and its retry. An exception is a reply, so it is not retried and leaves
    // one frame. Neither count has room for a read-back.
    module.silent = GetParam().silent;
    module.exception = GetParam().exception;
    ASSERT_EQ(session->writeChanges(1), "");
    ASSERT_TRUE(settle());
    EXPECT_EQ(lib.written.size(), GetParam().frames);
    for (const std::uint16_t reg : {0x604, 0x605}) {
        EXPECT_EQ(session->cell(reg).state, CellState::Failed);
        EXPECT_NE(session->cell(reg).note.find(GetParam().note), std::string::npos)
            << session->cell(reg).note;
    }
    EXPECT_NE(messages.back().find("2 处失败"), std::string::npos) << messages.back();
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteFailureTest,
                         ::testing::Values(FailCase{"noReply", true, {}, "无应答", 2},
                                           FailCase{"exception", false, 2, "异常应答 2", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, StationAndLineSettingsSayTheyTakeEffectOnRestart) {
    readAll();
    session->edit(ModuleItem(ModuleValue::Baud), "19200");
    ASSERT_EQ(session->writeChanges(1), "");
    ASSERT_TRUE(settle());
    EXPECT_NE(messages.back().find("重启后生效"), std::string::npos) << messages.back();
}

// The refused text leaves no edit behind, so writeChanges finds nothing to do and says so instead
// of sending an empty job.
TEST_F(SessionTest, AnEditOutsideTheRangeIsRefusedAndNothingIsSent) {
    readAll();
    EXPECT_NE(session->edit(ChannelItem(4, Column::Offset), "5000"), "");
    EXPECT_EQ(session->editCount(), 0);
    EXPECT_EQ(session->writeChanges(1), "没有修改的值");
    clock.advance(1000);
    EXPECT_TRUE(lib.written.empty());
}

// 0 passes unchanged, though it lies below the lowest interval. Other values are pulled to the
// nearest end: 100 becomes 200 and 90000 becomes 60000, while both ends themselves stay as they
// are.
struct IntervalCase {
    int asked;
    int used;
};

class ClampTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ClampTest, IntervalStaysWithinTheOffer) {
    EXPECT_EQ(PollScheduler::ClampInterval(GetParam().asked), GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClampTest,
                         ::testing::Values(IntervalCase{0, 0}, IntervalCase{100, 200},
                                           IntervalCase{200, 200}, IntervalCase{1000, 1000},
                                           IntervalCase{60000, 60000}, IntervalCase{90000, 60000}));

// The first reading goes out at once, not after one interval, so 3500 ms hold four of them: at 0,
// 1000, 2000 and 3000. Stopping at 3500 falls between two readings, with no reply awaited, so the
// line is free right away.
TEST_F(SessionTest, PollingReadsAllTemperaturesInOneRequestEveryInterval) {
    ASSERT_EQ(session->startPolling(1, 1000), "");
    clock.advance(3500);
    EXPECT_EQ(module.requestTimes, (std::vector<std::uint64_t>{0, 1000, 2000, 3000}));
    for (const Bytes& r : requests()) EXPECT_EQ(r, rtu::ReadHoldingRequest(1, 0x28, 32));
    ASSERT_EQ(readings.size(), 4u);
    EXPECT_EQ(readings[0][31], 231);
    EXPECT_TRUE(comm.Borrowed()) << "polling holds the line between readings too";
    session->stopPolling();
    clock.advance(3000);
    EXPECT_EQ(module.requestTimes.size(), 4u);
    EXPECT_FALSE(comm.Borrowed());
    EXPECT_EQ(holds, (std::vector<bool>{true, false}));
}

TEST_F(SessionTest, AsFastAsTheLineAllowsStartsEachReadingWhenTheLastEnds) {
    module.turnaroundMs = 90;
    ASSERT_EQ(session->startPolling(1, PollScheduler::kAsFastAsPossible), "");
    clock.advance(1000);
    // Without this the loop below could pass on an empty or single-entry list. A gap of at most 92
    // ms gives about ten requests in the second, so five leaves ample room.
    ASSERT_GE(module.requestTimes.size(), 5u);
    for (std::size_t i = 1; i < module.requestTimes.size(); ++i) {
        const auto gap = module.requestTimes[i] - module.requestTimes[i - 1];
        EXPECT_GE(gap, 90u);
        EXPECT_LE(gap, 92u) << "the reply is found within a tick or two and the next one goes";
    }
}

TEST_F(SessionTest, AModuleThatStopsAnsweringIsCountedAndPollingGoesOn) {
    ASSERT_EQ(session->startPolling(1, 1000), "");
    clock.advance(1500);
    module.silent = true;
    clock.advance(3000);
    module.silent = false;
    clock.advance(1000);
    const StatusCounters& c = session->counters();
    // Readings at 0 and 1000 answered, 2000 to 4000 not, 5000 answered again.
    EXPECT_EQ(c.requests(), 6u);
    EXPECT_EQ(c.noReply(), 3u) << "one request each, no retry while polling";
    EXPECT_EQ(c.replies(), 3u);
    EXPECT_EQ(readings.size(), 3u);
    EXPECT_NE(messages.back().find("无应答"), std::string::npos);
    EXPECT_TRUE(session->polling());
}

TEST_F(SessionTest, TheTimeoutFollowsTheLineRate) {
    module.silent = true;
    ASSERT_EQ(session->startPolling(1, 1000), "");
    // 8 + 69 + 3.5 characters of 10 bits at 9600 bit/s: 83.85 ms, plus the margin.
    const std::uint32_t expected = 84 + kTimeoutMarginMs;
    // Stops 1 ms short of the limit, where the request must still be waiting, then goes 1 ms past
    // it. The interval of 1000 ms keeps a second request out of the count.
    clock.advance(expected - 1);
    EXPECT_EQ(session->counters().noReply(), 0u);
    clock.advance(2);
    EXPECT_EQ(session->counters().noReply(), 1u);
}

// The limit here is the bare time on the wire, without the margin that the session adds to it.
struct TimeoutCase {
    LineSettings line;
    double wireLimitMs;
};

// googletest finds this by the type's namespace and prints the line settings for a failing row
// instead of the raw bytes of the struct.
void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << LineText(c.line);
}

class WireLimitTest : public ::testing::TestWithParam<TimeoutCase> {};

// Parity or a second stop bit makes a character 11 bits long: 80.5 characters then take 80.5 * 11
// / 9600 s = 92.24 ms. At 115200 bit/s the 77 characters take 6.68 ms, and the fixed 1.75 ms
// brings that to 8.43.
TEST_P(WireLimitTest, RequestReplyAndTheModulesTurnaround) {
    EXPECT_NEAR(WireLimitMs(GetParam().line, 8, 69), GetParam().wireLimitMs, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WireLimitTest,
    ::testing::Values(TimeoutCase{{9600, Parity::None, 1}, 83.85},
                      TimeoutCase{{9600, Parity::Even, 1}, 92.24},
                      TimeoutCase{{9600, Parity::None, 2}, 92.24},
                      // Above 19200 bit/s the turnaround is 1.75 ms, not 3.5 characters.
                      TimeoutCase{{115200, Parity::None, 1}, 8.43}));

// readAll has already sent its first frame when it returns, so the port closes under a waiting
// request. That request must still come to an end, or the session would stay busy and keep the
// line borrowed.
TEST_F(SessionTest, ClosingThePortMidRequestEndsItAsAPortErrorAndFreesTheLine) {
    ASSERT_EQ(session->readAll(1), "");
    comm.CloseComm();
    ASSERT_TRUE(settle());
    EXPECT_EQ(session->counters().portErrors(), 1u);
    EXPECT_EQ(lib.written.size(), 1u) << "the rest of the plan is not sent on a closed port";
    EXPECT_FALSE(comm.Borrowed());
    EXPECT_NE(messages.back().find("读取失败"), std::string::npos);
}

// Unlike a drain, this gives the line back at once and drops the waiting request: no reading is
// delivered and no reply is counted, even though the clock runs on for 2000 ms afterwards. The
// engine's timer has to be off, or it would go on working a request nobody owns.
TEST_F(SessionTest, ShutdownMidRequestCancelsWithoutACallbackAndReleasesTheLink) {
    ASSERT_EQ(session->startPolling(1, PollScheduler::kAsFastAsPossible), "");
    ASSERT_TRUE(session->working());
    session->shutdown();
    EXPECT_FALSE(comm.Borrowed());
    EXPECT_FALSE(engineTimer->enabled());
    clock.advance(2000);
    EXPECT_EQ(lib.written.size(), 1u);
    EXPECT_TRUE(readings.empty());
    EXPECT_EQ(session->counters().replies(), 0u);
}

// At the shortest interval a new reading would start as soon as this one ends, so the single frame
// shows that the drain stops the poll first. The hold lasts until the reply is in, which is why
// the release is seen after settling and not straight after the call.
TEST_F(SessionTest, DrainLetsTheReadingInFlightEndBeforeTheLinkIsHandedBack) {
    ASSERT_EQ(session->startPolling(1, PollScheduler::kAsFastAsPossible), "");
    session->drain();
    EXPECT_TRUE(comm.Borrowed()) << "the reply on its way must not reach the link";
    ASSERT_TRUE(settle());
    EXPECT_FALSE(comm.Borrowed());
    EXPECT_EQ(holds, (std::vector<bool>{true, false}));
    EXPECT_EQ(lib.written.size(), 1u);
    EXPECT_EQ(readings.size(), 1u);
    clock.advance(1000);
    EXPECT_EQ(lib.written.size(), 1u) << "nothing new after the drain";
}

// 21 replies from 0 to 2000 ms span 20 gaps, and 20 in 2 s is 10 per second. Asked at 4000, the
// same 20 gaps spread over 4 s give 5. By 9000 the last reply is 7 s old and the rate is exactly
// 0.
TEST(StatusCountersTest, RateOfRepliesOverTheLastSeconds) {
    StatusCounters c;
    for (std::uint32_t t = 0; t <= 2000; t += 100) {
        c.sent();
        c.outcome(Outcome::Ok, t);
    }
    EXPECT_NEAR(c.ratePerSecond(2000), 10.0, 0.01);
    EXPECT_NEAR(c.ratePerSecond(4000), 5.0, 0.01) << "decays when replies stop";
    EXPECT_EQ(c.ratePerSecond(9000), 0.0);
    EXPECT_EQ(c.text(2000), "发送 21  应答 21  无应答 0  错误应答 0  异常 0  速率 10.0 次/秒");
}

}  // namespace
}  // namespace kv52::overview
