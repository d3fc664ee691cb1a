// Commissioning from the bus window in virtual time: a new module switched on after the prompt
// is given its station and line, one already on is set directly, a line with two modules is
// refused with nothing written, and a cancel says what was written; the line is set back and
// handed back whichever way it ends.
#include "buswin/commission_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "serial/comm.h"

namespace kv52::buswin::test {
namespace {

using bus::CommissionEvent;
using bus::CommissionResult;
using bus::test::FakeBus;
using bus::test::ModuleAt;

// The one port number the rig makes openable, opens, and later asks for its rate.
constexpr int kPort = 1;

// Joins the session under test to a real cComm whose bytes go to FakeBus. Member order matters:
// the bus hooks itself into lib, comm holds lib and clock, and the session's callbacks reach the
// members above it, so each must be built before its user and is destroyed after it.
class CommissionRig {
  public:
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    FakeBus bus{lib, clock};
    std::unique_ptr<VirtualTimer> commTimer = clock.makeTimer();
    std::unique_ptr<VirtualTimer> engineTimer = clock.makeTimer();
    cComm comm{lib, clock};
    // Every call of the hold callback in order; {true, false} means the line was taken once and
    // handed back once.
    std::vector<bool> holds;
    std::vector<CommissionEvent::Kind> steps;
    // Empty until the session reports its end, which is what runToEnd() waits for; a second run on
    // the same rig must reset it first.
    std::optional<CommissionEnd> end;
    // The last callback supplies the time text for the records. Built from the virtual clock, it
    // lets a test work out the exact stamp it expects.
    CommissionSession session{
        ScanSession::Deps{[this] { return &comm; }, clock, *engineTimer, [] { return ""; },
                          [this](bool on) { holds.push_back(on); }},
        CommissionSession::Events{[this](const CommissionEvent& e) { steps.push_back(e.kind); },
                                  [this](const CommissionEnd& e) { end = e; }},
        [this] { return "T" + std::to_string(clock.now()); }};

    // Uses EXPECT rather than ASSERT because a fatal assertion returns from its function, which a
    // constructor does not allow.
    explicit CommissionRig(const std::vector<ModuleAt>& modules) {
        lib.setOpenable({kPort});
        comm.InitObject(*commTimer);
        for (const ModuleAt& m : modules) bus.add(m);
        EXPECT_EQ(comm.OpenComm(kPort, 9600, 0, 0), 0);
    }
    // The limit counts virtual milliseconds, so a session that never ends makes this return false
    // instead of hanging the test.
    bool runToEnd(std::uint64_t maxMs = 600000) {
        clock.advanceUntil([this] { return end.has_value(); }, maxMs);
        return end.has_value();
    }
    static bus::CommissionTarget Target(int station, long baud) {
        bus::CommissionTarget t;
        t.station = station;
        t.line.baud = baud;
        return t;
    }
    bool anyWrite() const {
        // Byte 1 of a Modbus frame is the function code and 0x03 reads registers, so a frame with
        // any other code counts as a write.
        for (const Bytes& f : lib.written)
            if (f.size() > 1 && f[1] != 0x03) return true;
        return false;
    }
};

TEST(CommissionSessionTest, ANewModuleSwitchedOnAfterThePromptGetsItsStationAndRate) {
    CommissionRig rig({});
    // Until two virtual seconds from now FakeBus skips this module for every frame, so the first
    // calls go unanswered and the session has to ask for the module to be switched on.
    rig.bus.add({1, 9600, 1, 0, rig.clock.now() + 2000});
    ASSERT_EQ(rig.session.start(CommissionRig::Target(7, 19200)), "");
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(rig.end->result.kind, CommissionResult::Done);
    EXPECT_EQ(rig.bus.model(0).activeLine().station, 7);
    EXPECT_EQ(rig.bus.model(0).activeLine().rate(), 19200);
    EXPECT_NE(std::find(rig.steps.begin(), rig.steps.end(), CommissionEvent::SwitchOn),
              rig.steps.end());
    EXPECT_TRUE(rig.end->settingsWritten);
    EXPECT_TRUE(rig.end->lineBack);
    // The module now runs at 19200, but the port must return to the 9600 it was opened with.
    EXPECT_EQ(rig.lib.rateOf(kPort), 9600);
    EXPECT_EQ(rig.holds, (std::vector<bool>{true, false}));
}

TEST(CommissionSessionTest, AModuleAlreadyOnIsSetDirectly) {
    // The module listens at 4800 while the port is open at 9600. FakeBus passes a frame only to
    // modules at the port's present rate, so the session must change the port's rate to find it.
    CommissionRig rig({{3, 4800}});
    ASSERT_EQ(rig.session.start(CommissionRig::Target(9, 9600)), "");
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(rig.end->result.kind, CommissionResult::Done);
    ASSERT_FALSE(rig.steps.empty());
    // The answer comes as the very first step, before any request to switch a module on.
    EXPECT_EQ(rig.steps.front(), CommissionEvent::AnswersAt);
    EXPECT_EQ(rig.bus.model(0).activeLine().station, 9);
    EXPECT_FALSE(rig.end->resetWritten);
    EXPECT_TRUE(rig.end->settingsWritten);
}

// The session keeps the record of every module it set (the window only shows and exports
// them): its ID, station, line and the time it was done; a commissioning that failed adds
// none.
TEST(CommissionSessionTest, EachModuleSetIsRecordedWithItsIdAndTime) {
    CommissionRig rig({{3, 4800}});
    ASSERT_EQ(rig.session.start(CommissionRig::Target(9, 9600)), "");
    ASSERT_TRUE(rig.runToEnd());
    ASSERT_EQ(rig.end->result.kind, CommissionResult::Done);
    ASSERT_EQ(rig.session.records().size(), 1u);
    const CommissionRecord& r = rig.session.records()[0];
    // The model's own ID is the reference, so the record must carry what was really read from the
    // module.
    EXPECT_EQ(r.id, std::to_string(rig.bus.model(0).randomId()));
    EXPECT_EQ(r.station, 9);
    EXPECT_EQ(r.line.baud, 9600);
    // runToEnd() stops the clock once the end is reported, so this also checks that the record was
    // stamped at that same virtual millisecond.
    EXPECT_EQ(r.time, "T" + std::to_string(rig.clock.now()));
    EXPECT_EQ(rig.session.target().station, 9);

    // Without this, runToEnd() would return at once with the result of the first run.
    rig.end.reset();
    // The first module now sits at station 9 and 9600, the second at 47 and 19200, so calling at
    // one rate alone would show only one of them.
    rig.bus.add({47, 19200});  // two modules now: refused, nothing recorded
    ASSERT_EQ(rig.session.start(CommissionRig::Target(10, 9600)), "");
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_NE(rig.end->result.kind, CommissionResult::Done);
    EXPECT_EQ(rig.session.records().size(), 1u);
    EXPECT_EQ(RecordCsv(rig.session.records()),
              "time,station,baud,parity,stop,id\r\n" + r.time + ",9,9600,None,1," + r.id + "\r\n");
}

TEST(CommissionSessionTest, TwoModulesOnTheLineAreRefusedWithNothingWritten) {
    // The modules run at different rates, so their answers never mix on the line; both are found
    // only if the session goes on calling after the first one answers.
    CommissionRig rig({{3, 9600}, {47, 19200}});
    ASSERT_EQ(rig.session.start(CommissionRig::Target(7, 9600)), "");
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(rig.end->result.kind, CommissionResult::SeveralModules);
    EXPECT_EQ(rig.end->result.modules.size(), 2u);
    EXPECT_FALSE(rig.anyWrite());
    EXPECT_FALSE(rig.end->settingsWritten);
    EXPECT_EQ(rig.bus.model(0).activeLine().station, 3);
    EXPECT_EQ(rig.bus.model(1).activeLine().station, 47);
    EXPECT_TRUE(rig.end->lineBack);
}

TEST(CommissionSessionTest, ACancelWhileWaitingForTheModuleSaysNothingWasWritten) {
    CommissionRig rig({});
    ASSERT_EQ(rig.session.start(CommissionRig::Target(7, 9600)), "");
    // With no module on the bus the session reaches the switch-on prompt and waits there, which is
    // the moment to cancel.
    rig.clock.advanceUntil(
        [&] {
            return std::find(rig.steps.begin(), rig.steps.end(), CommissionEvent::SwitchOn) !=
                   rig.steps.end();
        },
        60000);
    rig.session.cancel();
    // The clock keeps running after the cancel, so the end may be reported at once or by a later
    // timer step.
    ASSERT_TRUE(rig.runToEnd(60000));
    EXPECT_TRUE(rig.end->cancelled);
    // A cancelled run has no result kind of its own: it is Interrupted, and the separate cancelled
    // flag tells it apart.
    EXPECT_EQ(rig.end->result.kind, CommissionResult::Interrupted);
    EXPECT_FALSE(rig.end->settingsWritten);
    EXPECT_FALSE(rig.end->resetWritten);
    EXPECT_TRUE(rig.end->lineBack);
    EXPECT_EQ(rig.lib.rateOf(kPort), 9600);
    EXPECT_EQ(rig.holds, (std::vector<bool>{true, false}));
}

TEST(CommissionSessionTest, ThePortClosedOrAStationOutOfRangeIsRefusedWithNothingSent) {
    CommissionRig rig({{3, 9600}});
    // Tried while the port is still open, so this refusal can only come from the station check;
    // the next start has a valid station and a closed port.
    EXPECT_EQ(rig.session.start(CommissionRig::Target(0, 9600)), "目标站地址应在 1 ~ 247 之内");
    rig.comm.CloseComm();
    EXPECT_EQ(rig.session.start(CommissionRig::Target(7, 9600)), "串口未打开!");
    // Gives a wrongly started session time to send something before the log is checked.
    rig.clock.advance(5000);
    EXPECT_TRUE(rig.lib.written.empty());
    EXPECT_TRUE(rig.holds.empty());
}

TEST(CommissionSessionTest, TheNextFreeStationSkipsFoundModulesAndCollisions) {
    std::vector<ScanRow> rows(3);
    rows[0].station = 1;
    rows[1].station = 2;
    rows[1].collision = true;
    rows[2].station = 4;
    // Station 1 is found, 2 is a collision and still counts as taken, so 3 is the first gap.
    EXPECT_EQ(NextFreeStation(rows), 3);
    // With 3 and 5 also used, 4 is blocked by its row and 5 by the list, which leaves 6.
    EXPECT_EQ(NextFreeStation(rows, {3, 5}), 6) << "after the modules commissioned since";
    EXPECT_EQ(NextFreeStation({}), 1);
}

TEST(CommissionSessionTest, TheRecordHasOneLinePerModuleCommissioned) {
    CommissionRig rig({{3, 4800}});
    ASSERT_EQ(rig.session.start(CommissionRig::Target(9, 19200)), "");
    ASSERT_TRUE(rig.runToEnd());
    ASSERT_EQ(rig.end->result.kind, CommissionResult::Done);
    const std::string id = IdOf(rig.end->result.block);
    EXPECT_EQ(id, std::to_string(rig.bus.model(0).randomId()));
    // Filled in by hand with a fixed time so that the whole CSV text can be compared, CRLF line
    // ends included.
    CommissionRecord r{id, 9, {19200, bus::Parity::None, 1}, "2026-01-02 03:04:05"};
    EXPECT_EQ(
        RecordCsv({r}),
        "time,station,baud,parity,stop,id\r\n2026-01-02 03:04:05,9,19200,None,1," + id + "\r\n");
}

}  // namespace
}  // namespace kv52::buswin::test
