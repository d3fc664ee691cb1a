// Loading and closing the window, the port panel with its three states, the two stored
// selections, the guard on the module's baud list and "CLR".
#include <gtest/gtest.h>

#include "form_rig.h"

namespace kv52::test {
namespace {

// Which parts of the port panel can be used. The four flags are set by position in the constants
// below, so their order must not change without changing those too.
struct PanelState {
    bool comboPort, open, close, lineSettings;
    bool operator==(const PanelState&) const = default;
};

// Reads the panel's state and also checks that the four line controls are enabled or disabled
// together, so one flag can stand for them. It uses EXPECT because the ASSERT macros return
// without a value and do not compile in a function that returns one.
PanelState StateOf(const FakeView& v) {
    const bool line = v.isEnabled("Combt");
    EXPECT_EQ(v.isEnabled("StopBit"), line);
    EXPECT_EQ(v.isEnabled("Parity"), line);
    EXPECT_EQ(v.isEnabled("Command1"), line);
    return {v.isEnabled("ComboPort"), v.isEnabled("cmdOpenPort"), v.isEnabled("cmdClosePort"),
            line};
}

constexpr PanelState kClosed{true, true, false, true};
constexpr PanelState kOpen{false, false, true, false};
// Differs from kClosed only in the line settings, which stay disabled after an open that failed,
// while another port can be chosen and opened.
constexpr PanelState kOpenFailed{true, true, false, false};

TEST(PortPanel, LoadListsThePortsWithTheirDevicesAndSelectsTheDefaults) {
    FormRig rig;
    // Written straight into the lists before loading, so that the zeros checked below must come
    // from Form_Load and not from a fresh view.
    rig.view.lists["StopBit"].index = 1;
    rig.view.lists["Parity"].index = 2;
    rig.form->Form_Load();
    EXPECT_TRUE(rig.form->AllowMonitor);
    const auto& ports = rig.view.lists["ComboPort"];
    EXPECT_EQ(ports.items, (std::vector<std::string>{"COM1", "COM3"}));
    EXPECT_EQ(ports.tips, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/pts/7"}));
    EXPECT_EQ(ports.index, 0);
    EXPECT_EQ(rig.view.text("Combt"), "300");
    EXPECT_EQ(rig.view.listIndex("StopBit"), 0);
    EXPECT_EQ(rig.view.listIndex("Parity"), 0);
    EXPECT_EQ(StateOf(rig.view), kClosed);
    EXPECT_TRUE(rig.view.boxes.empty());
    // Loading sets both periods but starts neither timer: there is no open port to poll and no
    // reply to collect yet.
    EXPECT_EQ(rig.timerPCComm->interval(), 50);
    EXPECT_FALSE(rig.timerPCComm->enabled());
    EXPECT_EQ(rig.timer1->interval(), 300);
    EXPECT_FALSE(rig.timer1->enabled());
}

TEST(PortPanel, NoPortFoundWarnsAndOpenDoesNothing) {
    // With no port that can be opened the list stays empty, so the stored index 0 below has
    // nothing to select.
    FormRig rig(std::set<int>{});
    rig.settings.setValue("Config", "ComPort", "0");
    rig.form->Form_Load();
    ASSERT_EQ(rig.view.boxes.size(), 1u);
    EXPECT_EQ(rig.view.boxes[0].text, "未发现串口!");
    EXPECT_EQ(rig.view.boxes[0].icon, MsgIcon::Information);
    EXPECT_EQ(rig.view.boxes[0].title, "警告");
    EXPECT_EQ(rig.view.listCount("ComboPort"), 0);
    EXPECT_EQ(rig.view.listIndex("Combt"), 0);
    // Forgets the calls made while loading, so that the empty log afterwards speaks for the click
    // alone.
    rig.lib.clearLog();
    rig.form->cmdOpenPort_Click();
    EXPECT_TRUE(rig.lib.calls.empty());
    EXPECT_EQ(StateOf(rig.view), kClosed);
}

// The stored values are list indexes, not port numbers or rates. Text that is not a plain whole
// number, or is negative, gives entry 0. Too large an index differs by list: the port list is left
// at -1, the rate list falls back to 0.
struct StoredRow {
    const char* name;
    const char* comPort;   // nullptr: absent
    const char* baudrate;  // nullptr: absent
    int portIndex;
    int baudIndex;
};

void PrintTo(const StoredRow& r, std::ostream* os) {
    *os << r.name;
}

class StoredSelectionTest : public ::testing::TestWithParam<StoredRow> {};

TEST_P(StoredSelectionTest, RestoresTheListIndexesOrTheDefault) {
    const StoredRow& row = GetParam();
    // Three ports give the indexes 0 to 2, so a stored "3" is the first one beyond the list, and
    // "2" selects COM5.
    FormRig rig({1, 3, 5});
    // A nullptr leaves the key unwritten, which is a different case from storing an empty text.
    if (row.comPort) rig.settings.setValue("Config", "ComPort", row.comPort);
    if (row.baudrate) rig.settings.setValue("Config", "Baudrate", row.baudrate);
    rig.form->Form_Load();
    EXPECT_EQ(rig.view.listIndex("ComboPort"), row.portIndex);
    EXPECT_EQ(rig.view.listIndex("Combt"), row.baudIndex);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Config, StoredSelectionTest,
    ::testing::Values(StoredRow{"Absent", nullptr, nullptr, 0, 0},
                      StoredRow{"ThirdPortAnd9600", "2", "5", 2, 5},
                      StoredRow{"LastRate", "0", "11", 0, 11},
                      StoredRow{"PortIndexEqualToCount", "3", "5", -1, 5},
                      StoredRow{"PortIndexBeyondCount", "40", "5", -1, 5},
                      StoredRow{"SpacesAroundNumbers", " 1 ", " 6 ", 1, 6},
                      StoredRow{"NotANumberGivesDefault", "COM3", "9600bps", 0, 0},
                      StoredRow{"FractionGivesDefault", "1.5", "2.0", 0, 0},
                      StoredRow{"EmptyGivesDefault", "", "", 0, 0},
                      StoredRow{"NegativeGivesDefault", "-1", "-1", 0, 0},
                      StoredRow{"BaudBeyondListGivesDefault", "1", "12", 1, 0},
        StoredRow{"HugeIsBeyondTheLists", "99999999999", "99999999999", -1, 0},
        StoredRow{"TooLongToReadGivesDefault", "999999999999999999999", "999999999999999999999", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct OpenRow {
    const char* name;
    int baudIndex;
    // Separate from the rate rows, which fail without any help from the fake library.
    bool failOpen;  // the library refuses the port (busy)
    PanelState state;
};

void PrintTo(const OpenRow& r, std::ostream* os) {
    *os << r.name;
}

class OpenTest : public ::testing::TestWithParam<OpenRow> {};

TEST_P(OpenTest, GoesToItsStateAndStoresBothSelections) {
    const OpenRow& row = GetParam();
    FormRig rig;
    rig.form->Form_Load();
    rig.view.setListIndex("ComboPort", 1);
    // Chosen before the click because the handler reads the lists at that moment and disables them
    // when it opens the port.
    rig.view.setListIndex("Combt", row.baudIndex);
    rig.view.setListIndex("StopBit", 1);
    rig.view.setListIndex("Parity", 2);
    if (row.failOpen) rig.lib.failCall("sio_open", SIO_BUSY);
    rig.form->cmdOpenPort_Click();

    EXPECT_EQ(StateOf(rig.view), row.state);
    // Also covers the failures: a port must not stay open behind a panel that says the open
    // failed.
    EXPECT_EQ(rig.lib.isOpen(3), row.state == kOpen);
    // COM3 is the second entry, so "1" is stored. This holds for the failing rows too, so a failed
    // open still changes what the next start selects.
    EXPECT_EQ(rig.settings.value("Config", "ComPort", "?"), "1");
    EXPECT_EQ(rig.settings.value("Config", "Baudrate", "?"), std::to_string(row.baudIndex));
    EXPECT_TRUE(rig.view.boxes.empty()) << "a failed open shows no message";
    if (row.state == kOpen) {
        // The literal 9600 fits because the only row that opens uses entry 5. A further row with
        // another rate would need its own expected value.
        EXPECT_EQ(rig.lib.rateOf(3), 9600);
        EXPECT_EQ(rig.lib.modeOf(3), P_EVEN | BIT_8 | STOP_2);
    }

    // The handler is called directly, so it also runs from kOpenFailed, where its button is
    // disabled, and it must lead back to kClosed from there.
    rig.lib.clearFailures();
    rig.form->cmdClosePort_Click();
    EXPECT_EQ(StateOf(rig.view), kClosed);
    EXPECT_FALSE(rig.lib.isOpen(3));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Panel, OpenTest,
                         ::testing::Values(OpenRow{"Opens", 5, false, kOpen},
                                           OpenRow{"Rate43000NotInTable", 8, false, kOpenFailed},
                                           OpenRow{"Rate56000NotInTable", 9, false, kOpenFailed},
        OpenRow{"PortBusy", 5, true, kOpenFailed}),
                         [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(PortPanel, OpenFailedKeepsLineSettingsDisabledUntilAnOpenSucceedsAndCloses) {
    FormRig rig;
    rig.form->Form_Load();
    rig.view.setListIndex("Combt", 8);
    rig.form->cmdOpenPort_Click();
    EXPECT_EQ(StateOf(rig.view), kOpenFailed);
    // The view is set directly here, although the panel has this list disabled after the failed
    // open.
    rig.view.setListIndex("Combt", 5);
    rig.form->cmdOpenPort_Click();
    EXPECT_EQ(StateOf(rig.view), kOpen);
    rig.form->cmdClosePort_Click();
    EXPECT_EQ(StateOf(rig.view), kClosed);
}

TEST(PortPanel, OpenWithoutASelectedPortDoesNothing) {
    FormRig rig;
    // Index 9 is beyond the two ports, which leaves the list without a selection.
    rig.settings.setValue("Config", "ComPort", "9");
    rig.form->Form_Load();
    ASSERT_EQ(rig.view.listIndex("ComboPort"), -1);
    rig.lib.clearLog();
    rig.form->cmdOpenPort_Click();
    EXPECT_TRUE(rig.lib.calls.empty());
    // "absent" is the fallback handed to value(), so getting it back shows that the click stored
    // nothing.
    EXPECT_EQ(rig.settings.value("Config", "Baudrate", "absent"), "absent");
    EXPECT_EQ(StateOf(rig.view), kClosed);
}

TEST(PortPanel, TwoDigitPortNumberOpensThatPort) {
    // The number has to be read in full from "COM12"; taking a single digit would address another
    // port.
    FormRig rig({12});
    rig.form->Form_Load();
    EXPECT_EQ(rig.view.text("ComboPort"), "COM12");
    rig.view.setListIndex("Combt", 11);
    rig.form->cmdOpenPort_Click();
    EXPECT_TRUE(rig.lib.isOpen(12));
    EXPECT_EQ(rig.lib.rateOf(12), 115200);
}

TEST(PortPanel, SelectionStoredAtOpenIsRestoredAtTheNextStart) {
    // Declared outside the block so that it outlives both rigs. It is the only thing they share,
    // as each has its own view and library, so the second can learn the selection only from here.
    MemorySettings store;
    {
        FormRig first({1, 3, 5}, &store);
        first.form->Form_Load();
        first.view.setListIndex("ComboPort", 2);
        first.view.setListIndex("Combt", 6);
        first.form->cmdOpenPort_Click();
        EXPECT_TRUE(first.lib.isOpen(5));
    }
    FormRig next({1, 3, 5}, &store);
    next.form->Form_Load();
    EXPECT_EQ(next.view.text("ComboPort"), "COM5");
    EXPECT_EQ(next.view.text("Combt"), "19200");
}

TEST(PortPanel, ClosingTheWindowClosesThePortAndStopsTheCycle) {
    FormRig rig;
    rig.loadAndOpen();
    rig.form->PendingKind = PendingKind::ReadTemp;
    rig.lib.queueIncoming(3, Hex("01 03 02 00 FD 79 C5"), rig.clock.GetTickCount());
    // The link reports the reply and Timer1 starts counting.
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.timer1->enabled(); }, 1000));
    // Closes in the middle of collecting a reply, with Timer1 running and a kind pending.
    rig.form->Form_Unload();
    EXPECT_FALSE(rig.lib.isOpen(3));
    EXPECT_EQ(rig.form->oComm(), nullptr);
    // Well past the 300 ms of Timer1, so a timer left running would have fired by now.
    rig.clock.advance(1000);
    // Called by hand with the link already gone, so it must cope with a null oComm() and must not
    // show the 25.3 that was on its way.
    rig.form->HandleReply();
    EXPECT_EQ(rig.view.texts["CH1"], "");
    rig.form->Form_Unload();  // twice is harmless
}

TEST(PortPanel, ClosingTheWindowWithThePortClosedIsHarmless) {
    FormRig rig;
    rig.form->Form_Load();
    rig.form->Form_Unload();
    EXPECT_EQ(rig.form->oComm(), nullptr);
}

TEST(BaudGuard, Entry8BecomesEntry5OnEveryChange) {
    FormRig rig;
    rig.form->Form_Load();
    // Includes both neighbours of 8, a second 8 after other entries, and -1 for no selection,
    // which the guard must leave alone.
    for (int index : {0, 2, 7, 8, 9, 11, 8, -1}) {
        rig.view.setListIndex("bt", index);  // the view reports the change
        EXPECT_EQ(rig.view.listIndex("bt"), index == 8 ? 5 : index);
    }
    // Writing the index directly skips onListChanged, so the 8 stays until bt_Changed is called.
    rig.view.lists["bt"].index = 8;  // a change the view did not report
    rig.form->bt_Changed();          // validation as the list loses the focus
    EXPECT_EQ(rig.view.text("bt"), "9600");
}

TEST(Monitor, ClrLeavesOneSpaceAndTheNextLineFollowsIt) {
    FormRig rig;
    rig.loadAndOpen();
    rig.view.monitor = "本软件不支持43000波特率\r\n发送: \r\n01\r\n";
    rig.form->Command23_Click();
    EXPECT_EQ(rig.view.monitor, " ");
    // The line break is added after the text and not before it, so the first line after clearing
    // begins right behind the space.
    rig.form->AppendMonitor("发送: ");
    EXPECT_EQ(rig.view.monitor, " 发送: \r\n");
}

TEST(Monitor, AppendOnlyEverAppends) {
    FormRig rig;
    rig.loadAndOpen();
    // Without a channel the click would only show a message and log nothing, and the count would
    // stay at 0.
    rig.view.setListIndex("CHx", 0);
    // The difference is used because loading and opening may have written to the monitor already.
    // Ten for ten clicks means that the heading and the dump go out in one write.
    const int writesBefore = rig.view.monitorWrites;
    for (int n = 0; n < 10; ++n) rig.form->Command8_Click();
    EXPECT_EQ(rig.view.monitorWrites - writesBefore, 10) << "one append per logged frame";
}

}  // namespace
}  // namespace kv52::test
