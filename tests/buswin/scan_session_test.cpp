// The bus window's scan in virtual time: modules at two rates and a collision found as they
// answer, the line set back to the settings the port was opened with whichever way the scan
// ends (done, stopped, dropped), the main window held only while it works, nothing sent when
// the scan may not start, and a port closed under it ending it without a crash.
#include "buswin/scan_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "serial/comm.h"
#include "serial/line_tables.h"

namespace kv52::buswin::test {
namespace {

using bus::test::FakeBus;
using bus::test::ModuleAt;

constexpr int kPort = 1;

std::vector<std::string> Rows(const std::vector<ScanRow>& rows) {
    std::vector<std::string> out;
    for (const ScanRow& r : rows)
        out.push_back(std::to_string(r.station) + "@" + std::to_string(r.line.baud) +
                      (r.collision ? " collision" : ""));
    return out;
}

class ScanRig {
  public:
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    FakeBus bus{lib, clock};
    // The timers outlive the link and the session that subscribe to them.
    std::unique_ptr<VirtualTimer> commTimer = clock.makeTimer();
    std::unique_ptr<VirtualTimer> engineTimer = clock.makeTimer();
    cComm comm{lib, clock};
    std::string busy;
    std::vector<bool> holds;
    std::vector<ScanProgress> progress;
    std::vector<ScanRow> found;
    std::optional<ScanEnd> end;
    ScanSession session{
        ScanSession::Deps{[this] { return &comm; }, clock, *engineTimer, [this] { return busy; },
                          [this](bool on) {
                              holds.push_back(on);
                              comm.setBorrowed(on);
                          }},
        ScanSession::Events{[this](const ScanProgress& p) { progress.push_back(p); },
                            [this](const ScanRow& r) { found.push_back(r); },
                            [this](const ScanEnd& e) { end = e; }}};

    // Opens the port at `baud` 8N1 (stop index 0, parity index 0), as the main window does.
    explicit ScanRig(const std::vector<ModuleAt>& modules, std::int32_t baud = 9600,
                     std::int32_t stopIndex = 0) {
        lib.setOpenable({kPort});
        comm.InitObject(*commTimer);
        for (const ModuleAt& m : modules) bus.add(m);
        EXPECT_EQ(comm.OpenComm(kPort, baud, stopIndex, 0), 0);
    }
    bool runToEnd(std::uint64_t maxMs = 600000) {
        clock.advanceUntil([this] { return end.has_value(); }, maxMs);
        return end.has_value();
    }
    // The line as the port runs it now.
    std::pair<long, int> portLine() const { return {lib.rateOf(kPort), lib.modeOf(kPort)}; }
};

TEST(ScanSessionTest, FindsModulesAtTwoRatesAndACollisionThenSetsTheLineBack) {
    ScanRig rig({{3, 9600}, {47, 19200}, {9, 9600}, {9, 9600}}, 9600);
    const auto opened = rig.portLine();
    ASSERT_EQ(rig.session.start(1, 60, {9600, 19200}), "");
    EXPECT_TRUE(rig.session.running());
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(Rows(rig.session.rows()),
              (std::vector<std::string>{"3@9600", "9@9600 collision", "47@19200"}));
    // Each row came to the window as it was found, not at the end.
    EXPECT_EQ(Rows(rig.found), Rows(rig.session.rows()));
    const ScanRow& m3 = rig.session.rows()[0];
    EXPECT_FALSE(m3.id.empty());
    EXPECT_FALSE(m3.moduleTemp.empty());
    EXPECT_EQ(m3.line.stopBits, 1);
    EXPECT_TRUE(rig.session.rows()[1].id.empty());
    EXPECT_TRUE(rig.end->complete);
    EXPECT_FALSE(rig.end->stopped);
    EXPECT_EQ(rig.end->modules, 2);
    EXPECT_EQ(rig.end->collisions, 1);
    EXPECT_TRUE(rig.end->lineBack);
    EXPECT_EQ(rig.portLine(), opened);
    EXPECT_EQ(rig.holds, (std::vector<bool>{true, false}));
    EXPECT_FALSE(rig.comm.Borrowed());
    // Progress named the stations asked, with the time left at that rate falling.
    ASSERT_FALSE(rig.progress.empty());
    const ScanProgress* first = nullptr;
    const ScanProgress* later = nullptr;
    for (const ScanProgress& p : rig.progress) {
        if (p.station == 1 && !first) first = &p;
        if (p.station == 50 && p.line.baud == 9600) later = &p;
    }
    ASSERT_TRUE(first && later);
    EXPECT_GT(first->msLeft, later->msLeft);
    EXPECT_GT(later->msLeft, 0u);
}

TEST(ScanSessionTest, StoppedInTheMiddleItKeepsWhatWasFoundAndSendsNothingMore) {
    ScanRig rig({{3, 9600}, {200, 9600}}, 19200, 1);
    const auto opened = rig.portLine();
    ASSERT_EQ(rig.session.start(1, 247, {9600}), "");
    rig.clock.advanceUntil([&] { return !rig.found.empty(); }, 60000);
    ASSERT_EQ(Rows(rig.found), (std::vector<std::string>{"3@9600"}));
    rig.session.stop();
    ASSERT_TRUE(rig.runToEnd(5000));
    EXPECT_FALSE(rig.end->complete);
    EXPECT_TRUE(rig.end->stopped);
    EXPECT_TRUE(rig.end->lineBack);
    EXPECT_EQ(rig.end->line.baud, 19200);
    EXPECT_EQ(rig.end->line.stopBits, 2);
    EXPECT_EQ(rig.portLine(), opened);
    const std::size_t sent = rig.lib.written.size();
    rig.clock.advance(20000);
    EXPECT_EQ(rig.lib.written.size(), sent);
    EXPECT_EQ(Rows(rig.session.rows()), (std::vector<std::string>{"3@9600"}));
    EXPECT_EQ(rig.holds, (std::vector<bool>{true, false}));
}

TEST(ScanSessionTest, DroppedAtOnceItSetsTheLineBackAndHandsItBack) {
    ScanRig rig({{3, 9600}}, 9600);
    const auto opened = rig.portLine();
    ASSERT_EQ(rig.session.start(1, 247, {9600, 19200}), "");
    rig.clock.advanceUntil([&] { return rig.lib.written.size() > 5; }, 60000);
    rig.session.cancel();
    const std::size_t sent = rig.lib.written.size();
    rig.clock.advance(20000);
    EXPECT_EQ(rig.lib.written.size(), sent);
    EXPECT_FALSE(rig.end.has_value()) << "dropped, not finished";
    EXPECT_FALSE(rig.session.running());
    EXPECT_EQ(rig.portLine(), opened);
    EXPECT_EQ(rig.holds, (std::vector<bool>{true, false}));
}

TEST(ScanSessionTest, APortClosedUnderTheScanEndsItWithoutACrash) {
    ScanRig rig({{3, 9600}, {200, 9600}}, 9600);
    ASSERT_EQ(rig.session.start(1, 247, {9600}), "");
    rig.clock.advanceUntil([&] { return !rig.found.empty(); }, 60000);
    rig.comm.CloseComm();
    ASSERT_TRUE(rig.runToEnd(60000));
    EXPECT_FALSE(rig.end->complete);
    EXPECT_TRUE(rig.end->portClosed);
    EXPECT_FALSE(rig.end->stopped);
    EXPECT_FALSE(rig.end->lineBack);
    EXPECT_EQ(rig.holds, (std::vector<bool>{true, false}));
    EXPECT_FALSE(rig.session.running());
    // The user may scan again once the port is open again.
    ASSERT_EQ(rig.comm.OpenComm(kPort, 9600, 0, 0), 0);
    rig.end.reset();
    ASSERT_EQ(rig.session.start(1, 10, {9600}), "");
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(Rows(rig.session.rows()), (std::vector<std::string>{"3@9600"}));
}

// The engine's timer of a window whose event loop is held up (drawing, a dragged window): no
// tick reaches the scan while `held`.
class HeldTimer final : public ITimer {
  public:
    explicit HeldTimer(ITimer& to) : m_to(to) {}
    bool held = false;
    void setInterval(int ms) override { m_to.setInterval(ms); }
    int interval() const override { return m_to.interval(); }
    void setEnabled(bool on) override { m_to.setEnabled(on); }
    bool enabled() const override { return m_to.enabled(); }
    int subscribe(Handler h) override {
        return m_to.subscribe([this, h = std::move(h)] {
            if (!held) h();
        });
    }
    void unsubscribe(int token) override { m_to.unsubscribe(token); }

  private:
    ITimer& m_to;
};

// How long a scan of stations 1-60 at 9600 takes, in virtual ms, when the window's loop is held
// up for `heldMs` just after the scan starts (the roll call's answer comes meanwhile).
std::uint64_t ScanMsWithLoopHeld(std::uint64_t heldMs, int station = 3) {
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    FakeBus bus{lib, clock};
    bus.add({station, 9600});
    std::unique_ptr<VirtualTimer> commTimer = clock.makeTimer();
    std::unique_ptr<VirtualTimer> engineTimer = clock.makeTimer();
    HeldTimer held(*engineTimer);
    cComm comm{lib, clock};
    std::optional<ScanEnd> end;
    std::vector<ScanRow> found;
    ScanSession session{
        ScanSession::Deps{[&] { return &comm; }, clock, held, [] { return ""; },
                          [&](bool on) { comm.setBorrowed(on); }},
        ScanSession::Events{
            {}, [&](const ScanRow& r) { found.push_back(r); }, [&](const ScanEnd& e) { end = e; }}};
    lib.setOpenable({kPort});
    comm.InitObject(*commTimer);
    EXPECT_EQ(comm.OpenComm(kPort, 9600, 0, 0), 0);
    const std::uint64_t start = clock.now();
    EXPECT_EQ(session.start(1, 60, {9600}), "");
    held.held = heldMs > 0;
    clock.advance(heldMs);
    held.held = false;
    clock.advanceUntil([&] { return end.has_value(); }, 600000);
    EXPECT_TRUE(end.has_value());
    EXPECT_EQ(Rows(found), (std::vector<std::string>{std::to_string(station) + "@9600"}));
    return clock.now() - start;
}

// The time a held-up loop takes to see an answer is no turnaround of the module's: it must not
// keep every later wait of the scan wide.
TEST(ScanSessionTest, ALoopHeldUpWhileTheFirstAnswerComesDoesNotWidenEveryLaterWait) {
    const std::uint64_t free = ScanMsWithLoopHeld(0);
    const std::uint64_t held = ScanMsWithLoopHeld(100);
    EXPECT_LT(held, free + 200) << "free " << free << " ms, held up " << held << " ms";
}

// A module found only by the roll call (at the last station) leaves no other answer to learn
// from: an answer seen late still narrows the wait as far as it safely can.
TEST(ScanSessionTest, AnAnswerSeenLateStillNarrowsTheWaitAsFarAsItCan) {
    const std::uint64_t free = ScanMsWithLoopHeld(0, 60);
    const std::uint64_t held = ScanMsWithLoopHeld(20, 60);
    // At the widest wait (33 ms a station at 9600) the 59 silent stations alone would take
    // longer; an answer seen 20 ms after the request allows about 22 ms a station.
    EXPECT_LT(held, 59 * 33u) << "free " << free << " ms, held up " << held << " ms";
    EXPECT_LE(free, held);
}

struct Refusal {
    const char* name;
    bool portOpen;
    std::string busy;
    int first, last;
    std::vector<long> rates;
    std::string why;
};

class ScanRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(ScanRefusalTest, NothingIsSentAndTheLineIsNotHeld) {
    const Refusal& c = GetParam();
    ScanRig rig({{3, 9600}});
    if (!c.portOpen) rig.comm.CloseComm();
    rig.busy = c.busy;
    rig.lib.clearLog();
    EXPECT_EQ(rig.session.start(c.first, c.last, c.rates), c.why);
    rig.clock.advance(5000);
    EXPECT_TRUE(rig.lib.written.empty());
    EXPECT_TRUE(rig.holds.empty());
    EXPECT_FALSE(rig.session.running());
    EXPECT_FALSE(rig.end.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanRefusalTest,
    ::testing::Values(
        Refusal{"PortClosed", false, "", 1, 247, {9600}, "串口未打开!"},
        Refusal{
            "MainWindowSearching", true, "正在自动查找串口", 1, 247, {9600}, "正在自动查找串口"},
        Refusal{"FirstAboveLast",
                true,
                "",
                20,
                10,
                {9600},
                "站地址范围应在 1 ~ 247 之内，起始不大于结束"},
        Refusal{
            "StationZero", true, "", 0, 10, {9600}, "站地址范围应在 1 ~ 247 之内，起始不大于结束"},
        Refusal{"NoRate", true, "", 1, 247, {}, "请至少选择一个波特率"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanSessionTest, TheCsvHasOneLinePerRowWithCollisionsMarked) {
    ScanRow m{3, {19200, bus::Parity::Even, 2}, "12345", "25.5", false};
    ScanRow c{9, {9600, bus::Parity::None, 1}, "", "", true};
    EXPECT_EQ(ScanCsv({m, c}),
              "station,baud,parity,stop,id,module-temp,state\r\n"
              "3,19200,Even,2,12345,25.5,ok\r\n"
              "9,9600,None,1,,,collision\r\n");
}

}  // namespace
}  // namespace kv52::buswin::test
