// The request and reply cycle: sending and logging, the 300 ms reply timer, and the decoding
// of a reply by the pending kind, all in virtual time.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "form_rig.h"

namespace kv52::test {
namespace {

// Everything the view shows, to prove that a reply changed exactly one thing.
struct Snapshot {
    // The view holds its monitor text outside this map, so logging a reply does not count as a
    // changed field; the tests compare the monitor on its own.
    std::map<std::string, std::string, std::less<>> texts;
    // Holds just the selected index of each list, so a change to a list's entries would not show
    // in a comparison.
    std::map<std::string, int, std::less<>> lists;
    // Copies by value, so a snapshot keeps the old state while the view goes on changing.
    explicit Snapshot(const FakeView& v) : texts(v.texts) {
        for (const auto& [name, list] : v.lists) lists[name] = list.index;
    }
};

// One reply under one pending kind. When control is set, isList decides which expectation counts:
// index for a list, text for a field; the other one is ignored. The replies are complete frames
// with a matching CRC, because the test expects even the rows that change nothing to be logged.
struct DecodeRow {
    const char* name;
    PendingKind kind;
    const char* reply;
    const char* control;  // nullptr: nothing may change
    bool isList;
    const char* text;  // for a text field
    int index;         // for a list
    int presetIndex;   // the list's selection before the reply (-2: leave as defined)
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of its raw bytes.
void PrintTo(const DecodeRow& r, std::ostream* os) {
    *os << r.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeRow> {};

// The value is the signed or unsigned word at bytes 3 and 4 of the reply. 00 FD is 253, shown as
// 25.3 by ReadTemp but as 253 by ReadResistance; FF FB is -5, shown as -0.5. The word is taken
// without a look at the function code: in the exception reply 01 83 02 C0 F1 those two bytes are
// the CRC, and C0 F1 is -16143, hence -1614.3.
TEST_P(DecodeTest, ShowsTheReplyInTheFieldOfItsKindAndLogsIt) {
    const DecodeRow& row = GetParam();
    FormRig rig;
    rig.loadAndOpen();
    // The preset tells a kept selection from a cleared one. Baud code 12 lies past the list and
    // leaves entry 3 selected, while type code 5 has no entry and turns selection 1 into -1. It
    // has to be set before the snapshot, or it would count as a change made by the reply.
    if (row.control && row.isList && row.presetIndex != -2)
        rig.view.lists[row.control].index = row.presetIndex;
    rig.form->PendingKind = row.kind;
    const Snapshot before(rig.view);

    rig.reply(Hex(row.reply));

    // Starts from the old state and applies the single expected change, so comparing the whole
    // maps also catches a write to a wrong control.
    Snapshot expected = before;
    if (row.control && row.isList) expected.lists[row.control] = row.index;
    if (row.control && !row.isList) expected.texts[row.control] = row.text;
    const Snapshot after(rig.view);
    EXPECT_EQ(after.texts, expected.texts);
    EXPECT_EQ(after.lists, expected.lists);
    EXPECT_TRUE(rig.view.boxes.empty());
    EXPECT_EQ(rig.view.monitor, std::string("接收: \r\n") + row.reply + "\r\n");
    EXPECT_EQ(rig.form->PendingKind, row.kind) << "the reply handling never resets the kind";
    // The kept frame still includes its two CRC bytes.
    EXPECT_EQ(rig.form->replyFrame(), Hex(row.reply));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EveryKind, DecodeTest,
    ::testing::Values(
        DecodeRow{"TempTenths", PendingKind::ReadTemp, "01 03 02 00 FD 79 C5", "CH1", false, "25.3", 0, -2},
        DecodeRow{"TempSensorError", PendingKind::ReadTemp, "01 03 02 F8 00 FB 84", "CH1", false, "错误", 0, -2},
        DecodeRow{"TempNegative", PendingKind::ReadTemp, "01 03 02 FF FB B8 37", "CH1", false, "-0.5", 0, -2},
        DecodeRow{"TempWhole", PendingKind::ReadTemp, "01 03 02 00 FA 38 07", "CH1", false, "25", 0, -2},
        DecodeRow{"TempFromExceptionCrc", PendingKind::ReadTemp, "01 83 02 C0 F1", "CH1", false, "-1614.3", 0, -2},
        DecodeRow{"KUnsigned", PendingKind::ReadK, "01 03 02 FF FF B9 F4", "Array_Rp", false, "65535", 0, -2},
        DecodeRow{"BUnsigned", PendingKind::ReadB, "01 03 02 0D 6B FD 3B", "Array_Bx", false, "3435", 0, -2},
        DecodeRow{"OffsetNoErrorText", PendingKind::ReadOffset, "01 03 02 F8 00 FB 84", "just1", false, "-204.8", 0, -2},
        DecodeRow{"Resistance", PendingKind::ReadResistance, "01 03 02 00 FD 79 C5", "resistance", false, "253", 0, -2},
        DecodeRow{"ModuleTempError", PendingKind::ReadModuleTemp, "01 03 02 F8 00 FB 84", "NtcTemp", false, "错误", 0, -2},
        DecodeRow{"ModuleTemp", PendingKind::ReadModuleTemp, "01 03 02 00 FD 79 C5", "NtcTemp", false, "25.3", 0, -2},
        DecodeRow{"Station", PendingKind::ReadStation, "01 03 02 01 2C B8 09", "fhGPRSaddr", false, "300", 0, -2},
        DecodeRow{"BaudGuarded", PendingKind::ReadBaud, "01 03 02 00 08 B9 82", "bt", true, nullptr, 5, -1},
        DecodeRow{"Baud", PendingKind::ReadBaud, "01 03 02 00 0B F9 83", "bt", true, nullptr, 11, -1},
        DecodeRow{"BaudPastList", PendingKind::ReadBaud, "01 03 02 00 0C B8 41", "bt", true, nullptr, 3, 3},
        DecodeRow{"TypeRes", PendingKind::ReadType, "01 03 02 00 1E 38 4C", "Array_type_CH1", true, nullptr, 2, -1},
        DecodeRow{"TypeUnknownCode", PendingKind::ReadType, "01 03 02 00 05 78 47", "Array_type_CH1", true, nullptr, -1, 1},
        DecodeRow{"EnableCodeWithoutEntry", PendingKind::ReadEnable, "01 03 02 00 1E 38 4C", "CH_EN", true, nullptr, -1, -1},
        DecodeRow{"EnableKeepsListOnMissingEntry", PendingKind::ReadEnable, "01 03 02 00 1E 38 4C", "CH_EN", true, nullptr, 0, 0},
        DecodeRow{"EnableOn", PendingKind::ReadEnable, "01 03 02 00 01 79 84", "CH_EN", true, nullptr, 1, -1},
        DecodeRow{"RandomId", PendingKind::ReadRandomId, "01 03 02 12 34 B5 33", "random_ID", false, "4660", 0, -2},
        DecodeRow{"StopBits", PendingKind::ReadStopBits, "01 03 02 00 02 39 85", "usart_stop", true, nullptr, 2, -1},
        DecodeRow{"StopBitsPastList", PendingKind::ReadStopBits, "01 03 02 00 03 F8 45", "usart_stop", true, nullptr, 1, 1},
        DecodeRow{"Parity", PendingKind::ReadParity, "01 03 02 00 01 79 84", "usart_PS", true, nullptr, 1, -1},
        DecodeRow{"KindZeroOnlyLogs", PendingKind::None, "01 03 02 00 FD 79 C5", nullptr, false, nullptr, 0, -2},
        DecodeRow{"UnknownKindOnlyLogs", kUnknownKind, "01 03 02 00 FD 79 C5", nullptr, false, nullptr, 0, -2},
        DecodeRow{"ResetEchoMismatch", PendingKind::CommReset, "01 06 01 09 00 00 58 34", nullptr, false, nullptr, 0, -2},
        DecodeRow{"ResetExceptionReply", PendingKind::CommReset, "01 86 02 C3 A1", nullptr, false, nullptr, 0, -2},
        DecodeRow{"ShortReplyLeavesField", PendingKind::ReadTemp, "01 7E 80", nullptr, false, nullptr, 0, -2}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(ReplyCycle, ResetEchoShowsTheSuccessBoxAndThenLogs) {
    // The click itself stores the CommReset kind; the test does not set it. The success box
    // depends on the reply repeating the request byte for byte, as the table's row with 00 00 in
    // place of A5 5A shows: it is logged without a box.
    FormRig rig;
    rig.loadAndOpen();
    rig.view.setText("Slaveaddr", "1");
    rig.form->Command83_Click();
    ASSERT_EQ(rig.lastWritten(), "01 06 01 09 A5 5A A3 5F");
    // Drops the line logged for the sent frame, so the last check sees the reply's entry alone.
    rig.view.monitor.clear();
    rig.reply(Hex("01 06 01 09 A5 5A A3 5F"));
    ASSERT_EQ(rig.view.boxes.size(), 1u);
    EXPECT_EQ(rig.view.boxes[0].text, "复位成功");
    EXPECT_EQ(rig.view.boxes[0].icon, MsgIcon::None);
    EXPECT_EQ(rig.view.boxes[0].title, "");
    EXPECT_EQ(rig.view.monitor, "接收: \r\n01 06 01 09 A5 5A A3 5F\r\n");
}

// Follows one read from the button to the field. Station 1 and list entry 0 (CH1) give a request
// for one register at 0x0028; the click stores the kind by which the reply's 253 later becomes
// 25.3.
TEST(ReplyCycle, ReadSendsLogsAndShowsTheReply) {
    FormRig rig;
    rig.loadAndOpen();
    rig.view.texts["Slaveaddr"] = "1";
    rig.view.setListIndex("CHx", 0);
    rig.form->Command8_Click();
    ASSERT_EQ(rig.lib.written.size(), 1u);
    EXPECT_EQ(rig.lastWritten(), "01 03 00 28 00 01 04 02");
    EXPECT_EQ(rig.view.monitor, "发送: \r\n01 03 00 28 00 01 04 02\r\n");
    // The click blanks the field to a single space, so an old temperature cannot pass for the
    // answer while the reply is outstanding.
    EXPECT_EQ(rig.view.texts["CH1"], " ");
    rig.reply(Hex("01 03 02 00 FD 79 C5"));
    EXPECT_EQ(rig.view.texts["CH1"], "25.3");
    EXPECT_EQ(rig.view.monitor,
              "发送: \r\n01 03 00 28 00 01 04 02\r\n接收: \r\n01 03 02 00 FD 79 C5\r\n");
}

// Records the tick of every OnComm of the link.
struct OnCommLog {
    std::vector<std::uint64_t> at;
    // The handler keeps pointers to this log and to the rig. The log must therefore stay where it
    // was built, and the clock must not run once the log is gone.
    OnCommLog(FormRig& rig) {
        rig.form->oComm()->OnComm.subscribe([this, &rig] { at.push_back(rig.clock.now()); });
    }
};

TEST(ReplyCycle, ReplyIsHandled300msAfterTheLinkReportsIt) {
    FormRig rig;
    rig.loadAndOpen();
    OnCommLog log(rig);
    rig.form->PendingKind = PendingKind::ReadTemp;
    rig.lib.queueIncoming(3, Hex("01 03 02 00 FD 79 C5"), rig.clock.GetTickCount());
    // The 300 ms count from the moment the link reports the data, not from its arrival, so the
    // test first runs the clock up to that report.
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return !log.at.empty(); }, 1000));
    // Stops one millisecond short of the deadline to pin it exactly: 299 ms show nothing, 300 ms
    // show the value.
    rig.clock.advance(299);
    EXPECT_EQ(rig.view.texts["CH1"], "");
    EXPECT_TRUE(rig.timer1->enabled());
    rig.clock.advance(1);
    EXPECT_EQ(rig.view.texts["CH1"], "25.3");
    EXPECT_FALSE(rig.timer1->enabled()) << "one-shot";
    // More time than several further periods would need, so a timer left running would raise the
    // tick count above 1.
    rig.clock.advance(2000);
    EXPECT_EQ(rig.timer1->tickCount(), 1);
}

// Each report from the link starts the 300 ms afresh. The first three bytes alone would fail the
// CRC check and be lost, so the handling has to wait for the rest.
TEST(ReplyCycle, TwoBurstsWithin300msAreOneReply) {
    FormRig rig;
    rig.loadAndOpen();
    OnCommLog log(rig);
    rig.form->PendingKind = PendingKind::ReadTemp;
    const std::uint32_t t0 = rig.clock.GetTickCount();
    rig.lib.queueIncoming(3, Hex("01 03 02"), t0);
    rig.lib.queueIncoming(3, Hex("00 FD 79 C5"), t0 + 300);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return log.at.size() == 2; }, 1000));
    // The precondition of this test: the second report must come before the first one's 300 ms are
    // over. The arrivals are 300 ms apart, but what counts is the gap between the reports.
    EXPECT_LT(log.at[1] - log.at[0], 300u);
    rig.clock.advance(299);
    EXPECT_EQ(rig.view.texts["CH1"], "");
    rig.clock.advance(1);
    EXPECT_EQ(rig.view.texts["CH1"], "25.3");
    EXPECT_EQ(rig.view.monitor, "接收: \r\n01 03 02 00 FD 79 C5\r\n");
    EXPECT_EQ(rig.timer1->tickCount(), 1);
}

// The reply is whatever has gathered in the link when the timer fires; it is not split into
// frames. Here 14 bytes are checked as one frame, whose last two bytes do not match the CRC of the
// 12 before them, although each half is valid alone.
TEST(ReplyCycle, TwoRepliesTakenTogetherFailTheCheckSilently) {
    FormRig rig;
    rig.loadAndOpen();
    rig.form->PendingKind = PendingKind::ReadTemp;
    rig.reply(Hex("01 03 02 00 FD 79 C5 01 03 02 00 FD 79 C5"));
    EXPECT_EQ(rig.view.texts["CH1"], "");
    EXPECT_EQ(rig.view.monitor, "");
}

TEST(ReplyCycle, AlteredLastByteChangesNothingAndLogsNothing) {
    FormRig rig;
    rig.loadAndOpen();
    rig.form->PendingKind = PendingKind::ReadTemp;
    const Snapshot before(rig.view);
    rig.reply(Hex("01 03 02 00 FD 79 C6"));
    const Snapshot after(rig.view);
    EXPECT_EQ(after.texts, before.texts);
    EXPECT_EQ(after.lists, before.lists);
    EXPECT_EQ(rig.view.monitor, "");
    // The bytes leave the link before the CRC is checked; left there, they would stand in front of
    // the next reply and spoil it too.
    EXPECT_EQ(rig.form->oComm()->DataLen(), 0) << "the bad bytes are taken and dropped";
}

// Since the kind outlives a reply, the second frame needs no new command: FF FF shows 65535, then
// 0D 6B replaces it with 3435.
TEST(ReplyCycle, ALaterReplyIsDecodedByTheSameKindAgain) {
    FormRig rig;
    rig.loadAndOpen();
    rig.form->PendingKind = PendingKind::ReadK;
    rig.reply(Hex("01 03 02 FF FF B9 F4"));
    rig.reply(Hex("01 03 02 0D 6B FD 3B"));
    EXPECT_EQ(rig.view.texts["Array_Rp"], "3435");
}

// During a scan the bytes belong to the scanner. The link still raises OnComm, but the window
// neither arms its timer nor takes the data.
TEST(ReplyCycle, PendingScanLeavesTheReplyInTheLink) {
    FormRig rig;
    rig.loadAndOpen();
    OnCommLog log(rig);
    rig.form->PendingKind = PendingKind::Scan;
    rig.reply(Hex("01 03 02 00 FD 79 C5"));
    ASSERT_FALSE(log.at.empty());
    EXPECT_FALSE(rig.timer1->enabled());
    EXPECT_EQ(rig.timer1->tickCount(), 0);
    EXPECT_EQ(rig.form->oComm()->DataLen(), 7);
    // Called directly, past the timer, to show that the reply handler checks for the scan kind
    // itself.
    rig.form->HandleReply();
    EXPECT_EQ(rig.form->oComm()->DataLen(), 7);
    EXPECT_EQ(rig.view.monitor, "");
}

// The order inside the click matters here: the field is blanked and the kind stored before the
// closed port is noticed, so both changes remain although nothing is sent.
TEST(ReplyCycle, PortClosedReadClearsStoresKindAndTellsTheUser) {
    FormRig rig;
    rig.form->Form_Load();
    // Loading may raise boxes and write to the monitor; the first are dropped and the second is
    // remembered, so that only the click's effects are checked.
    rig.view.boxes.clear();
    const std::string monitor = rig.view.monitor;
    rig.view.texts["CH1"] = "25.3";
    rig.view.setListIndex("CHx", 0);
    rig.form->Command8_Click();
    EXPECT_EQ(rig.view.texts["CH1"], " ");
    EXPECT_EQ(rig.form->PendingKind, PendingKind::ReadTemp);
    ASSERT_EQ(rig.view.boxes.size(), 1u);
    EXPECT_EQ(rig.view.boxes[0].text, "串口未打开!");
    EXPECT_EQ(rig.view.boxes[0].icon, MsgIcon::Information);
    EXPECT_EQ(rig.view.boxes[0].title, "");
    EXPECT_EQ(rig.view.monitor, monitor);
    EXPECT_TRUE(rig.lib.written.empty());
}

// Switching the monitor off affects the log only: the request still goes out and the reply is
// still decoded. The reply starts with station 0 and is accepted as well.
TEST(ReplyCycle, NothingIsLoggedWhileMonitoringIsOff) {
    FormRig rig;
    rig.loadAndOpen();
    rig.form->AllowMonitor = false;
    rig.view.setListIndex("CHx", 0);
    rig.form->Command8_Click();
    rig.reply(Hex("00 03 02 00 FD 44 05"));
    EXPECT_EQ(rig.lib.written.size(), 1u);
    EXPECT_EQ(rig.view.texts["CH1"], "25.3");
    EXPECT_EQ(rig.view.monitor, "");
}

TEST(ReplyCycle, WhileAScanRunsTheCycleAndTheCommandsStandAside) {
    FormRig rig;
    rig.loadAndOpen();
    rig.view.setListIndex("CHx", 0);
    // Deliberately not the Scan kind, so what holds the window back below is the scan flag alone.
    rig.form->PendingKind = PendingKind::ReadTemp;
    rig.form->setScanActive(true);
    // The scanner armed the shared timer: the window's tick must not switch it off.
    rig.timer1->setInterval(10);
    rig.timer1->setEnabled(true);
    rig.form->Timer1_Timer();
    EXPECT_TRUE(rig.timer1->enabled());
    rig.timer1->setEnabled(false);
    // The counterpart of the tick above: with the timer off, a report from the link must not arm
    // it for the window.
    rig.form->oComm_OnComm();
    EXPECT_FALSE(rig.timer1->enabled());

    for (const char* button : {"Command8", "Command3", "Command26", "Command21", "Command6",
                               "Command59", "Command83", "Command12", "Command13", "Command14"}) {
        rig.form->click(button);
    }
    EXPECT_TRUE(rig.lib.written.empty());
    EXPECT_TRUE(rig.view.boxes.empty());
    EXPECT_EQ(rig.form->PendingKind, PendingKind::ReadTemp);
    // Still empty rather than a single space, so Command8 stopped before it blanked the field.
    EXPECT_EQ(rig.view.texts["CH1"], "");

    // The same click works once the flag is down, which proves that the flag, not a missing
    // setting, blocked it before.
    rig.form->setScanActive(false);
    rig.form->click("Command8");
    EXPECT_EQ(rig.lib.written.size(), 1u);
}

// A view whose boxes run the event loop while they are open, as a modal box does.
class LoopingView : public FakeView {
  public:
    std::function<void()> whileOpen;
    void messageBox(std::string_view t, MsgIcon icon, std::string_view title) override {
        // Records the box first, so it is already counted when the nested loop starts.
        FakeView::messageBox(t, icon, title);
        if (whileOpen) whileOpen();
    }
};

// A loaded window with COM3 open, over a view whose boxes run the event loop.
struct LoopingRig {
    FormRig rig;
    LoopingView view;
    LoopingRig() {
        DefineMainWindowControls(view);
        // Replaces the form that the rig made over its own view. The library, clock and timers
        // stay shared, so rig.reply still reaches this form.
        rig.form = std::make_unique<MainForm>(MainForm::Deps{view, rig.settings, rig.lib, rig.clock,
                                                             *rig.timerPCComm, *rig.timer1,
                                                             rig.clock, &rig.ports});
        rig.form->Form_Load();
        view.setListIndex("ComboPort", 1);
        view.setListIndex("Combt", 5);
        rig.form->cmdOpenPort_Click();
        view.monitor.clear();
    }
    // While the next box is open, this reply arrives and falls due; `seen` gets the monitor
    // as it is when the box closes.
    void replyWhileBoxOpen(const char* reply, std::string& seen) {
        // The hook refers to the caller's string, which must live until the box has opened.
        view.whileOpen = [this, reply, &seen] {
            // Short enough to end before an outer run of the clock does.
            rig.reply(Hex(reply), 500);
            seen = view.monitor;
            // One box gets one reply. This has to stay the last statement, because the assignment
            // destroys the running lambda with its captures.
            view.whileOpen = nullptr;
        };
    }
};

// The first reply opens the box from inside the reply handling, and the second falls due within
// that nested loop. Handling it there would log it ahead of the first, whose log entry follows the
// box. The second carries 00 00, so it opens no box of its own.
TEST(ReplyCycle, AReplyDueWhileTheResetBoxIsOpenIsHandledAfterItCloses) {
    LoopingRig t;
    // A value the monitor does not take: if the hook did not run, the check for an empty string
    // would fail.
    std::string seen = "?";
    t.replyWhileBoxOpen("01 06 01 09 00 00 58 34", seen);
    t.rig.form->PendingKind = PendingKind::CommReset;
    t.rig.reply(Hex("01 06 01 09 A5 5A A3 5F"));
    ASSERT_EQ(t.view.boxes.size(), 1u);
    EXPECT_EQ(seen, "") << "nothing handled while the box was open";
    EXPECT_EQ(t.view.monitor,
              "接收: \r\n01 06 01 09 A5 5A A3 5F\r\n接收: \r\n01 06 01 09 00 00 58 34\r\n");
}

TEST(ReplyCycle, AReplyDueWhileAHandlerBoxIsOpenIsShownByTheNewKindAfterwards) {
    LoopingRig t;
    std::string seen = "?";
    t.rig.form->PendingKind = PendingKind::ReadK;
    t.replyWhileBoxOpen("01 03 02 00 FD 79 C5", seen);
    t.rig.form->Command8_Click();  // no channel: ReadTemp, CH1 cleared, then the box
    ASSERT_EQ(t.view.boxes.size(), 1u);
    EXPECT_EQ(seen, "");
    // The clock does not run after the click, so the held reply is handled before the click
    // returns. Under the old ReadK kind the word would have gone to Array_Rp as 253.
    EXPECT_EQ(t.view.texts["CH1"], "25.3");
    EXPECT_EQ(t.view.monitor, "接收: \r\n01 03 02 00 FD 79 C5\r\n");
}

TEST(ReplyCycle, AnyBytesOnTheLineAreHandledWithoutHarm) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(52);
    using K = PendingKind;
    // Scan is left out because it leaves the bytes in the link, which would break the DataLen
    // check below; 77 stands for a kind the form does not know.
    for (PendingKind kind :
         {K::None, K::ReadTemp, K::ReadK, K::ReadB, K::ReadOffset, K::ReadResistance, K::CommReset,
          K::ReadModuleTemp, K::ReadStation, K::ReadBaud, K::ReadType, K::ReadEnable,
          K::ReadRandomId, K::ReadStopBits, K::ReadParity, static_cast<PendingKind>(77)}) {
        FormRig rig;
        rig.loadAndOpen();
        rig.form->PendingKind = kind;
        for (int n = 0; n < 40; ++n) {
            // Lengths from 0 to 11 cover frames too short to hold a value.
            Bytes b(static_cast<std::size_t>(rng() % 12));
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
            // Half of them with a valid CRC so they get decoded.
            if (n % 2 == 0) b = codec::AppendCRC(b);
            if (b.empty()) continue;
            rig.reply(b);
        }
        EXPECT_EQ(rig.form->PendingKind, kind);
        EXPECT_EQ(rig.form->oComm()->DataLen(), 0);
    }
}

}  // namespace
}  // namespace kv52::test
