// The main window's automatic search: the real MainForm on a fake view, the recording fake
// serial library and virtual time, with a scripted module.
#include "mainform/detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mainform/auto_comm.h"
#include "codec/codec.h"
#include "mainform/main_form.h"
#include "fake_view.h"
#include "platform/virtual_time.h"
#include "scan_rig.h"
#include "serial/sio_fake.h"

namespace kv52::test {
namespace {

// In the order the search tries them. The expected logs are built from this list, so its order
// matters as much as its contents.
const std::vector<int> kRates{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200};

// Passes ticks to its subscribers newest first, so the scanner's handler runs before the
// window's own handler of the same timer.
class NewestFirstTimer final : public ITimer {
  public:
    // The inner timer gets a single subscriber, fire(), which passes the tick on. The callback
    // captures this, so the object has to stay at one address; the rig keeps it in a unique_ptr.
    explicit NewestFirstTimer(ITimer& inner) : m_inner(inner), m_sub(inner, [this] { fire(); }) {}
    void setInterval(int ms) override { m_inner.setInterval(ms); }
    int interval() const override { return m_inner.interval(); }
    void setEnabled(bool on) override { m_inner.setEnabled(on); }
    bool enabled() const override { return m_inner.enabled(); }
    int subscribe(Handler h) override {
        // Inserting at the front is what makes the newest run first. Tokens count up from 1 and
        // are not reused. The handler sits in a shared_ptr so that a copy of the list shares it
        // rather than duplicating it.
        m_handlers.insert(m_handlers.begin(), {++m_next, std::make_shared<Handler>(std::move(h))});
        return m_next;
    }
    void unsubscribe(int token) override {
        // An unknown token removes nothing, so unsubscribing twice does no harm.
        std::erase_if(m_handlers, [&](const auto& e) { return e.first == token; });
    }

  private:
    void fire() {
        // Handlers may subscribe or unsubscribe while they run, which would invalidate iterators
        // into m_handlers, so the loop walks a copy. The copy also keeps a handler alive when it
        // removes itself during its own call.
        const auto snapshot = m_handlers;
        for (const auto& [token, h] : snapshot) {
            // Skips a handler that an earlier one removed in this same tick. With tokens 1 and 2,
            // 2 runs first; if it unsubscribes 1, then 1 is not called. A handler added during the
            // tick waits for the next one.
            const bool present = std::any_of(m_handlers.begin(), m_handlers.end(),
                                             [&](const auto& e) { return e.first == token; });
            if (present) (*h)();
        }
    }
    ITimer& m_inner;
    std::vector<std::pair<int, std::shared_ptr<Handler>>> m_handlers;
    int m_next = 0;
    // Declared last, so it is set up after m_handlers and destroyed before it; its callback reads
    // that list.
    TimerSubscription m_sub;
};

struct ModuleAt {
    int port;
    long rate;
};

// The modules in these tests send the same reply and differ only in port and rate.
ScriptedModule Module(int port, long rate) {
    return {port, rate, ValidReply(), 10};
}

// A real form and search on fakes and virtual time. Member order matters: clock comes first
// because the library and both timers are made from it.
class DetectionRig {
  public:
    VirtualClock clock;
    FakeSerialLib lib{&clock};
    std::unique_ptr<VirtualTimer> timerPCComm = clock.makeTimer();
    std::unique_ptr<VirtualTimer> timer1 = clock.makeTimer();
    std::unique_ptr<NewestFirstTimer> newestFirst;
    FakeView view;
    MemorySettings settings;
    std::unique_ptr<MainForm> form;
    std::unique_ptr<Detection> detection;
    std::vector<ScriptedModule> modules;

    // The openable ports are set before Form_Load, which fills the port list from them. With
    // scannerTicksFirst the form is given the wrapped timer instead of timer1 itself. Tests may
    // assign modules after construction, and the answers follow the new contents.
    explicit DetectionRig(std::set<int> openableAtLoad, bool scannerTicksFirst = false) {
        DefineMainWindowControls(view);
        view.monitor.clear();
        lib.setOpenable(std::move(openableAtLoad));
        ITimer* t1 = timer1.get();
        if (scannerTicksFirst) {
            newestFirst = std::make_unique<NewestFirstTimer>(*timer1);
            t1 = newestFirst.get();
        }
        form = std::make_unique<MainForm>(
            MainForm::Deps{view, settings, lib, clock, *timerPCComm, *t1, clock, nullptr});
        detection = std::make_unique<Detection>(*form);
        AnswerAsModules(lib, clock, modules);
        form->Form_Load();
    }
    // The search goes before the form it was built on. Resetting both here also ends them before
    // modules, which is declared last and would otherwise be destroyed first.
    ~DetectionRig() {
        detection.reset();
        form.reset();
    }

    bool searchToEnd() {
        // Gives up after half an hour of virtual time and returns false, so a search that hangs
        // fails the caller's ASSERT instead of looping forever.
        return clock.advanceUntil([this] { return !detection->Scanning(); }, 30 * 60 * 1000, 100);
    }
    std::string selected(const char* list) const { return view.text(list); }
};

std::string StartLine(int port, int rate) {
    return "开始检测: COM-" + std::to_string(port) + ", 波特率 = " + std::to_string(rate) + "\r\n";
}
// ok picks the ending, "通讯正常" for a reply or "通讯超时" for none; the rest must match the start line's
// port and rate.
std::string EndLine(int port, int rate, bool ok) {
    return "完成检测: COM-" + std::to_string(port) + ", 波特率 = " + std::to_string(rate) + ", " +
           (ok ? "通讯正常" : "通讯超时") + "\r\n";
}
// A port that opens and stays silent: every rate of the list, each ending without reply.
std::string SilentPortLog(int port) {
    std::string s;
    // With eleven rates this is 22 lines. A port that cannot be opened logs only the pair for 300,
    // so this helper does not fit it.
    for (int r : kRates) s += StartLine(port, r) + EndLine(port, r, false);
    return s;
}

TEST(Detection, ProbeIsTheReadOfFiveRegistersAtStation0) {
    EXPECT_EQ(codec::GetHEXString(Detection::ProbeFrame()), "00 03 00 00 00 05 84 18");
}

TEST(Detection, PressClearsTheFourFieldsDisablesTheButtonAndStandsTheWindowAside) {
    DetectionRig rig({1});
    rig.view.setText("CH1", "25.3");
    rig.view.setText("just1", "1.5");
    rig.view.setText("fhGPRSaddr", "7");
    rig.view.setListIndex("bt", 5);
    // Set to another kind first, so that the change to Scan is caused by the press.
    rig.form->PendingKind = PendingKind::ReadTemp;

    rig.detection->Command1_Click();
    // The text fields are cleared to a single space, not to an empty string.
    EXPECT_EQ(rig.view.text("CH1"), " ");
    EXPECT_EQ(rig.view.text("just1"), " ");
    EXPECT_EQ(rig.view.text("fhGPRSaddr"), " ");
    EXPECT_EQ(rig.view.listIndex("bt"), 0);
    EXPECT_EQ(rig.view.text("bt"), "不支持");
    EXPECT_FALSE(rig.view.isEnabled("Command1"));
    EXPECT_EQ(rig.form->PendingKind, PendingKind::Scan);
    EXPECT_TRUE(rig.form->scanActive());
    EXPECT_TRUE(rig.detection->Scanning());

    // The first trial starts 300 ms after the press: nothing is logged at 299, and the start line
    // appears on the next millisecond.
    rig.clock.advance(299);
    EXPECT_EQ(rig.view.monitor, "");
    rig.clock.advance(1);
    EXPECT_EQ(rig.view.monitor, StartLine(1, 300));

    ASSERT_TRUE(rig.searchToEnd());
    EXPECT_EQ(rig.view.text("CH1"), " ");
    EXPECT_EQ(rig.view.text("just1"), " ");
    EXPECT_EQ(rig.view.text("fhGPRSaddr"), " ");
    EXPECT_EQ(rig.view.listIndex("bt"), 0);
    // The fields stay cleared and the pending kind stays Scan after the search ends without a
    // module; nothing restores the earlier values.
    EXPECT_EQ(rig.form->PendingKind, PendingKind::Scan);
}

TEST(Detection, SearchLogsEveryTrialAndSelectsTheAnsweringPortAndRate) {
    // COM1 silent, COM2 absent, the module on COM3 at 9600.
    DetectionRig rig({1, 3});
    rig.modules = {Module(3, 9600)};
    rig.form->AllowMonitor = false;  // the search logs whatever it says
    rig.detection->Command1_Click();
    ASSERT_TRUE(rig.searchToEnd());

    // COM1 opens and runs through all eleven rates, COM2 cannot be opened and is left after 300,
    // and COM3 times out on five rates before 9600.
    std::string expected = SilentPortLog(1) + StartLine(2, 300) + EndLine(2, 300, false);
    for (int r : {300, 600, 1200, 2400, 4800}) expected += StartLine(3, r) + EndLine(3, r, false);
    // The received frame is logged between the start and end lines of its trial, and the search
    // stops there: 19200 and above are not tried.
    expected += StartLine(3, 9600) + "收到: \r\n    " + codec::GetHEXString(ValidReply()) + "\r\n" +
                EndLine(3, 9600, true) + "检测完成!\r\n";
    EXPECT_EQ(rig.view.monitor, expected);
    EXPECT_EQ(rig.selected("ComboPort"), "COM3");
    EXPECT_EQ(rig.selected("Combt"), "9600");
    EXPECT_TRUE(rig.view.isEnabled("Command1"));
    EXPECT_FALSE(rig.form->scanActive());
    // The finished search leaves no scanner object and no open port behind, so the window can open
    // the port itself.
    EXPECT_EQ(rig.detection->oAC(), nullptr);
    EXPECT_FALSE(rig.form->oComm()->PortOpen());
    EXPECT_TRUE(rig.view.boxes.empty());
}

TEST(Detection, NoModuleEndsWithTheLastTrialAndKeepsTheSelections) {
    DetectionRig rig({2});
    rig.view.setListIndex("Combt", 3);
    rig.detection->Command1_Click();
    ASSERT_TRUE(rig.searchToEnd());
    // Port 16 is the last one tried. It is not openable here, so its only trial is the one at 300.
    const std::string tail = EndLine(16, 300, false) + "检测完成!\r\n";
    // Sizes are unsigned: with a shorter log the subtraction below would wrap and substr would
    // throw, so the test stops here first.
    ASSERT_GE(rig.view.monitor.size(), tail.size());
    EXPECT_EQ(rig.view.monitor.substr(rig.view.monitor.size() - tail.size()), tail);
    EXPECT_EQ(rig.view.monitor.find("收到"), std::string::npos);
    EXPECT_EQ(rig.selected("ComboPort"), "COM2");
    // Index 3, set before the search, is 2400. With no answer neither list moves.
    EXPECT_EQ(rig.selected("Combt"), "2400");
    EXPECT_TRUE(rig.view.isEnabled("Command1"));
    EXPECT_TRUE(rig.view.boxes.empty());
}

// Selection of the answering port and rate in the port panel.
struct SelectCase {
    const char* name;
    std::set<int> openableAtLoad;  // what the port list holds
    std::set<int> openableAtScan;
    ModuleAt module;
    std::string port;  // selected entry of ComboPort afterwards
    std::string rate;  // selected entry of Combt afterwards
};

void PrintTo(const SelectCase& c, std::ostream* os) {
    *os << c.name;
}

class DetectionSelect : public ::testing::TestWithParam<SelectCase> {};

TEST_P(DetectionSelect, AnsweringPortAndRateAreSelected) {
    const auto& c = GetParam();
    DetectionRig rig(c.openableAtLoad);
    // Changed after the constructor has run Form_Load, so the port list keeps the ports from
    // loading while the search sees the new set.
    rig.lib.setOpenable(c.openableAtScan);
    rig.modules = {Module(c.module.port, c.module.rate)};
    rig.detection->Command1_Click();
    ASSERT_TRUE(rig.searchToEnd());
    EXPECT_NE(rig.view.monitor.find(EndLine(c.module.port, static_cast<int>(c.module.rate), true)),
              std::string::npos);
    EXPECT_EQ(rig.selected("ComboPort"), c.port);
    EXPECT_EQ(rig.selected("Combt"), c.rate);
}

// In the second case the list holds COM1 and COM3 while the module answers on COM5 at 4800: the
// port selection stays at COM1, yet the rate moves to 4800. 57600 comes right after 56000, so the
// search must carry on past that rate. The last case answers on the highest port at the first
// rate.
INSTANTIATE_TEST_SUITE_P(
    Search, DetectionSelect,
    ::testing::Values(
        SelectCase{"SecondEntryOfTwo", {3, 4}, {3, 4}, {4, 19200}, "COM4", "19200"},
        SelectCase{
            "PortWithoutAnEntryKeepsThePortSelection", {1, 3}, {1, 5}, {5, 4800}, "COM1", "4800"},
        SelectCase{"RateAfterTheOneTheLinkLacks", {1, 3}, {1, 3}, {3, 57600}, "COM3", "57600"},
        SelectCase{"FastestRate", {1, 3}, {1, 3}, {3, 115200}, "COM3", "115200"},
        SelectCase{"SlowestRate", {16}, {16}, {16, 300}, "COM16", "300"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Detection, SecondSearchStartsOverFromPort1AndKeepsTheEarlierLog) {
    DetectionRig rig({1});
    rig.modules = {Module(1, 2400)};
    rig.detection->Command1_Click();
    ASSERT_TRUE(rig.searchToEnd());
    const std::string first = rig.view.monitor;
    ASSERT_TRUE(first.ends_with("检测完成!\r\n"));

    // Another rate than before, so a result left over from the first search, 2400, could not pass.
    rig.modules = {Module(1, 38400)};
    rig.detection->Command1_Click();
    EXPECT_FALSE(rig.view.isEnabled("Command1"));
    ASSERT_TRUE(rig.searchToEnd());
    // The old log must be an exact prefix, or cutting it off by length would yield the wrong text.
    ASSERT_EQ(rig.view.monitor.compare(0, first.size(), first), 0);
    const std::string second = rig.view.monitor.substr(first.size());
    // rfind with position 0 matches only at the start: the second search begins at COM1 and 300,
    // not at 2400 where the first stopped.
    EXPECT_EQ(second.rfind(StartLine(1, 300), 0), 0u);
    EXPECT_NE(second.find(EndLine(1, 38400, true)), std::string::npos);
    EXPECT_EQ(rig.selected("Combt"), "38400");
}

// The window's own Timer1 handler and its Read and Set commands stand aside during a scan, in
// whichever order the timer reaches the window and the scanner.
class DetectionTimerOrder : public ::testing::TestWithParam<bool> {};

// Should the window's handler switch the shared timer off, the scan would get no more ticks and
// searchToEnd would return false. The parameter is scannerTicksFirst, so both orders are covered.
TEST_P(DetectionTimerOrder, WindowNeverStopsTheScannersTimer) {
    DetectionRig rig({1, 3}, GetParam());
    rig.modules = {Module(3, 9600)};
    rig.detection->Command1_Click();
    ASSERT_TRUE(rig.searchToEnd());
    EXPECT_EQ(rig.selected("ComboPort"), "COM3");
    EXPECT_EQ(rig.selected("Combt"), "9600");
}

INSTANTIATE_TEST_SUITE_P(Search, DetectionTimerOrder, ::testing::Bool(), [](const auto& info) {
    return info.param ? "ScannerTicksFirst" : "WindowTicksFirst";
});

TEST(Detection, CommandsAndThePortButtonsAreHeldBackWhileTheScanRuns) {
    DetectionRig rig({1, 3});
    rig.modules = {Module(3, 9600)};
    // A channel and a station give Read valid input, so its silence comes from the hold and not
    // from a refused entry.
    rig.view.setListIndex("CHx", 0);
    rig.view.setText("Slaveaddr", "1");
    rig.detection->Command1_Click();
    // Press Read, Set and the port buttons during trials (while a port is open, and between
    // trials), until the scan ends.
    for (int i = 0; i < 1000; ++i) {
        // Steps of 37 ms do not divide the 300 ms start delay evenly, so the presses land at
        // shifting points of the trials.
        rig.clock.advance(37);
        // Leaves before pressing once the scan is over; a button pressed then would act, and its
        // frame would fail the check on the written frames.
        if (!rig.detection->Scanning()) break;
        for (const char* button :
             {"Command8", "Command21", "Command12", "cmdOpenPort", "cmdClosePort"})
            rig.form->click(button);
    }
    ASSERT_TRUE(rig.searchToEnd());
    // A Read or Set that got through would have left a frame other than the probe.
    for (const auto& frame : rig.lib.written) EXPECT_EQ(frame, Detection::ProbeFrame());
    EXPECT_TRUE(rig.view.boxes.empty());
    EXPECT_EQ(rig.form->PendingKind, PendingKind::Scan);
    EXPECT_EQ(rig.selected("ComboPort"), "COM3");
    EXPECT_EQ(rig.selected("Combt"), "9600");
}

TEST(Detection, ClosingTheWindowMidScanReleasesTheScanner) {
    DetectionRig rig({1});
    rig.detection->Command1_Click();
    // Well past the 300 ms start delay, so the search is released in the middle of its trials.
    rig.clock.advance(2000);
    ASSERT_TRUE(rig.detection->Scanning());
    rig.detection->Release();
    EXPECT_FALSE(rig.detection->Scanning());
    EXPECT_FALSE(rig.form->scanActive());
    rig.form->Form_Unload();
    const std::string log = rig.view.monitor;
    // Another minute of ticks must add nothing to the log, which shows that the released scanner
    // no longer writes to the window.
    rig.clock.advance(60000);
    EXPECT_EQ(rig.view.monitor, log);
}

TEST(Detection, PressWithoutALinkDoesNothing) {
    FakeView view;
    DefineMainWindowControls(view);
    VirtualClock clock;
    FakeSerialLib lib{&clock};
    auto poll = clock.makeTimer();
    auto t1 = clock.makeTimer();
    MemorySettings settings;
    // Built by hand because DetectionRig runs Form_Load in its constructor; here the form is left
    // unloaded.
    MainForm form(MainForm::Deps{view, settings, lib, clock, *poll, *t1, clock, nullptr});
    Detection detection(form);
    detection.Command1_Click();
    EXPECT_FALSE(detection.Scanning());
    // The button must stay enabled: with no search running, nothing would come to enable it again.
    EXPECT_TRUE(view.isEnabled("Command1"));
    EXPECT_TRUE(lib.calls.empty());
}

}  // namespace
}  // namespace kv52::test
