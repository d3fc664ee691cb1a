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
    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, int, std::less<>> lists;
    // Of a list only the selected index is kept, so a change to its entries would not show in a
    // comparison.
    explicit Snapshot(const FakeView& v) : texts(v.texts) {
        for (const auto& [name, list] : v.lists) lists[name] = list.index;
    }
};

struct DecodeRow {
    const char* name;
    // The value put in PendingKind, which alone decides the field and the conversion.
    int kind;
    // Also compared as text with the monitor, so it must be written as the log prints it:
    // upper-case hex with single spaces.
    const char* reply;
    const char* control;  // nullptr: nothing may change
    bool isList;
    const char* text;  // for a text field
    int index;         // for a list
    // Shows what an unusable code does to a selection. Baud code 12 leaves entry 3 selected, but
    // the unknown type code 5 moves the list from 1 to -1.
    int presetIndex;   // the list's selection before the reply (-2: leave as defined)
};

// Found by GoogleTest through its name and type, so a failed row is printed by name instead of as
// raw bytes.
void PrintTo(const DecodeRow& r, std::ostream* os) {
    *os << r.name;
}

// Rows with the same bytes differ by kind. F8 00 is -2048: kinds 2 and 8 show it as the error
// text, while kind 5 shows -204.8. The value is taken from bytes 3 and 4 without a look at the
// function code, so the exception reply 01 83 02 C0 F1 shows its own CRC: 0xC0F1 is 49393, less
// 65536 gives -16143, shown as -1614.3.
class DecodeTest : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(DecodeTest, ShowsTheReplyInTheFieldOfItsKindAndLogsIt) {
    const DecodeRow& row = GetParam();
    FormRig rig;
    rig.loadAndOpen();
    // Must come before the snapshot, or the preset itself would count as a change made by the
    // reply.
    if (row.control && row.isList && row.presetIndex != -2)
        rig.view.lists[row.control].index = row.presetIndex;
    rig.form->PendingKind = row.kind;
    const Snapshot before(rig.view);

    rig.reply(Hex(row.reply));

    // What was there before plus the one change of the row. Comparing all fields and lists also
    // catches a reply that lands in the wrong field.
    Snapshot expected = before;
    if (row.control && row.isList) expected.lists[row.control] = row.index;
    // `text` is null in the rows for lists, and a std::string must not be assigned a null pointer,
    // hence the check of isList.
    if (row.control && !row.isList) expected.texts[row.control] = row.text;
    const Snapshot after(rig.view);
    EXPECT_EQ(after.texts, expected.texts);
    EXPECT_EQ(after.lists, expected.lists);
    EXPECT_TRUE(rig.view.boxes.empty());
    // The reply is logged even when its kind shows nothing, as long as its CRC is right.
    EXPECT_EQ(rig.view.monitor, std::string("接收: \r\n") + row.reply + "\r\n");
    EXPECT_EQ(rig.form->PendingKind, row.kind) << "the reply handling never resets the kind";
    EXPECT_EQ(rig.form->replyFrame(), Hex(row.reply));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EveryKind, DecodeTest,
    ::testing::Values(
        DecodeRow{"TempTenths", 2, "01 03 02 00 FD 79 C5", "CH1", false, "25.3", 0, -2},
        DecodeRow{"TempSensorError", 2, "01 03 02 F8 00 FB 84", "CH1", false, "错误", 0, -2},
        DecodeRow{"TempNegative", 2, "01 03 02 FF FB B8 37", "CH1", false, "-0.5", 0, -2},
        DecodeRow{"TempWhole", 2, "01 03 02 00 FA 38 07", "CH1", false, "25", 0, -2},
        DecodeRow{"TempFromExceptionCrc", 2, "01 83 02 C0 F1", "CH1", false, "-1614.3", 0, -2},
        DecodeRow{"KUnsigned", 3, "01 03 02 FF FF B9 F4", "Array_Rp", false, "65535", 0, -2},
        DecodeRow{"BUnsigned", 4, "01 03 02 0D 6B FD 3B", "Array_Bx", false, "3435", 0, -2},
        DecodeRow{"OffsetNoErrorText", 5, "01 03 02 F8 00 FB 84", "just1", false, "-204.8", 0, -2},
        DecodeRow{"Resistance", 6, "01 03 02 00 FD 79 C5", "resistance", false, "253", 0, -2},
        DecodeRow{"ModuleTempError", 8, "01 03 02 F8 00 FB 84", "NtcTemp", false, "错误", 0, -2},
        DecodeRow{"ModuleTemp", 8, "01 03 02 00 FD 79 C5", "NtcTemp", false, "25.3", 0, -2},
        DecodeRow{"Station", 9, "01 03 02 01 2C B8 09", "fhGPRSaddr", false, "300", 0, -2},
        DecodeRow{"BaudGuarded", 10, "01 03 02 00 08 B9 82", "bt", true, nullptr, 5, -1},
        DecodeRow{"Baud", 10, "01 03 02 00 0B F9 83", "bt", true, nullptr, 11, -1},
        DecodeRow{"BaudPastList", 10, "01 03 02 00 0C B8 41", "bt", true, nullptr, 3, 3},
        DecodeRow{"TypeRes", 20, "01 03 02 00 1E 38 4C", "Array_type_CH1", true, nullptr, 2, -1},
        DecodeRow{"TypeUnknownCode", 20, "01 03 02 00 05 78 47", "Array_type_CH1", true, nullptr, -1, 1},
        DecodeRow{"EnableCodeWithoutEntry", 21, "01 03 02 00 1E 38 4C", "CH_EN", true, nullptr, -1, -1},
        DecodeRow{"EnableKeepsListOnMissingEntry", 21, "01 03 02 00 1E 38 4C", "CH_EN", true, nullptr, 0, 0},
        DecodeRow{"EnableOn", 21, "01 03 02 00 01 79 84", "CH_EN", true, nullptr, 1, -1},
        DecodeRow{"RandomId", 30, "01 03 02 12 34 B5 33", "random_ID", false, "4660", 0, -2},
        DecodeRow{"StopBits", 50, "01 03 02 00 02 39 85", "usart_stop", true, nullptr, 2, -1},
        DecodeRow{"StopBitsPastList", 50, "01 03 02 00 03 F8 45", "usart_stop", true, nullptr, 1, 1},
        DecodeRow{"Parity", 51, "01 03 02 00 01 79 84", "usart_PS", true, nullptr, 1, -1},
        DecodeRow{"KindZeroOnlyLogs", 0, "01 03 02 00 FD 79 C5", nullptr, false, nullptr, 0, -2},
        DecodeRow{"UnknownKindOnlyLogs", 99, "01 03 02 00 FD 79 C5", nullptr, false, nullptr, 0, -2},
        DecodeRow{"ResetEchoMismatch", 7, "01 06 01 09 00 00 58 34", nullptr, false, nullptr, 0, -2},
        DecodeRow{"ResetExceptionReply", 7, "01 86 02 C3 A1", nullptr, false, nullptr, 0, -2},
        DecodeRow{"ShortReplyLeavesField", 2, "01 7E 80", nullptr, false, nullptr, 0, -2}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(ReplyCycle, ResetEchoShowsTheSuccessBoxAndThenLogs) {
    FormRig rig;
    rig.loadAndOpen();
    rig.view.setText("Slaveaddr", "1");
    // Sends the reset and sets the kind under which the echo is recognised.
    rig.form->Command83_Click();
    ASSERT_EQ(rig.lastWritten(), "01 06 01 09 A5 5A A3 5F");
    // Drops the log of the request, so the last check sees the reply alone.
    rig.view.monitor.clear();
    // Only the exact echo of the request counts as success. The table above has the same frame
    // with 00 00 for A5 5A, and there no box appears.
    rig.reply(Hex("01 06 01 09 A5 5A A3 5F"));
    ASSERT_EQ(rig.view.boxes.size(), 1u);
    EXPECT_EQ(rig.view.boxes[0].text, "复位成功");
    EXPECT_EQ(rig.view.boxes[0].icon, MsgIcon::None);
    EXPECT_EQ(rig.view.boxes[0].title, "");
    EXPECT_EQ(rig.view.monitor, "接收: \r\n01 06 01 09 A5 5A A3 5F\r\n");
}

TEST(ReplyCycle, ReadSendsLogsAndShowsTheReply) {
    FormRig rig;
    rig.loadAndOpen();
    rig.view.texts["Slaveaddr"] = "1";
    rig.view.setListIndex("CHx", 0);
    rig.form->Command8_Click();
    ASSERT_EQ(rig.lib.written.size(), 1u);
    // Station 1, function 3, register 0x0028 for the first channel in the list, one register, then
    // the CRC with its low byte first.
    EXPECT_EQ(rig.lastWritten(), "01 03 00 28 00 01 04 02");
    EXPECT_EQ(rig.view.monitor, "发送: \r\n01 03 00 28 00 01 04 02\r\n");
    // The field is set to a single blank when the request goes out, so an old temperature cannot
    // be taken for the new one.
    EXPECT_EQ(rig.view.texts["CH1"], " ");
    rig.reply(Hex("01 03 02 00 FD 79 C5"));
    // 00 FD is 253 tenths.
    EXPECT_EQ(rig.view.texts["CH1"], "25.3");
    EXPECT_EQ(rig.view.monitor,
              "发送: \r\n01 03 00 28 00 01 04 02\r\n接收: \r\n01 03 02 00 FD 79 C5\r\n");
}

// Records the tick of every OnComm of the link.
struct OnCommLog {
    std::vector<std::uint64_t> at;
    // The handler keeps the address of this log, so the log must not be moved or go away while the
    // clock still runs.
    OnCommLog(FormRig& rig) {
        rig.form->oComm()->OnComm.subscribe([this, &rig] { at.push_back(rig.clock.now()); });
    }
};

TEST(ReplyCycle, ReplyIsHandled300msAfterTheLinkReportsIt) {
    FormRig rig;
    rig.loadAndOpen();
    OnCommLog log(rig);
    rig.form->PendingKind = 2;
    // Queued at the lib rather than through rig.reply, so the test can stop the clock at the
    // moment the link reports the bytes.
    rig.lib.queueIncoming(3, Hex("01 03 02 00 FD 79 C5"), rig.clock.GetTickCount());
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return !log.at.empty(); }, 1000));
    // 299 ms and then 1 ms pin the delay from both sides: nothing may be shown before the 300th
    // millisecond, and the reply must be shown on it.
    rig.clock.advance(299);
    EXPECT_EQ(rig.view.texts["CH1"], "");
    EXPECT_TRUE(rig.timer1->enabled());
    rig.clock.advance(1);
    EXPECT_EQ(rig.view.texts["CH1"], "25.3");
    EXPECT_FALSE(rig.timer1->enabled()) << "one-shot";
    // Long enough for several more ticks if the timer had stayed on.
    rig.clock.advance(2000);
    EXPECT_EQ(rig.timer1->tickCount(), 1);
}

TEST(ReplyCycle, TwoBurstsWithin300msAreOneReply) {
    FormRig rig;
    rig.loadAndOpen();
    OnCommLog log(rig);
    rig.form->PendingKind = 2;
    const std::uint32_t t0 = rig.clock.GetTickCount();
    rig.lib.queueIncoming(3, Hex("01 03 02"), t0);
    // The second part falls due 300 ms after the first, but what counts is the time between the
    // two reports of the link, which is checked below.
    rig.lib.queueIncoming(3, Hex("00 FD 79 C5"), t0 + 300);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return log.at.size() == 2; }, 1000));
    // The condition for the rest of the test: the second report has to come before the timer
    // started by the first one runs out.
    EXPECT_LT(log.at[1] - log.at[0], 300u);
    // Counted from the second report. Each report starts the 300 ms again, otherwise the timer
    // would have gone off by now with only part of the reply.
    rig.clock.advance(299);
    EXPECT_EQ(rig.view.texts["CH1"], "");
    rig.clock.advance(1);
    EXPECT_EQ(rig.view.texts["CH1"], "25.3");
    EXPECT_EQ(rig.view.monitor, "接收: \r\n01 03 02 00 FD 79 C5\r\n");
    EXPECT_EQ(rig.timer1->tickCount(), 1);
}

TEST(ReplyCycle, TwoRepliesTakenTogetherFailTheCheckSilently) {
    FormRig rig;
    rig.loadAndOpen();
    rig.form->PendingKind = 2;
    // The last two bytes are taken as the CRC of all twelve before them, and those include the
    // whole first reply, so the check fails. The bytes are not split into two frames.
    rig.reply(Hex("01 03 02 00 FD 79 C5 01 03 02 00 FD 79 C5"));
    EXPECT_EQ(rig.view.texts["CH1"], "");
    EXPECT_EQ(rig.view.monitor, "");
}

TEST(ReplyCycle, AlteredLastByteChangesNothingAndLogsNothing) {
    FormRig rig;
    rig.loadAndOpen();
    rig.form->PendingKind = 2;
    const Snapshot before(rig.view);
    // The right CRC ends in C5.
    rig.reply(Hex("01 03 02 00 FD 79 C6"));
    const Snapshot after(rig.view);
    EXPECT_EQ(after.texts, before.texts);
    EXPECT_EQ(after.lists, before.lists);
    EXPECT_EQ(rig.view.monitor, "");
    EXPECT_EQ(rig.form->oComm()->DataLen(), 0) << "the bad bytes are taken and dropped";
}

TEST(ReplyCycle, ALaterReplyIsDecodedByTheSameKindAgain) {
    FormRig rig;
    rig.loadAndOpen();
    // Set once for both replies. The second shows 0x0D6B = 3435 in the same field, because
    // handling the first one left the kind in place.
    rig.form->PendingKind = 3;
    rig.reply(Hex("01 03 02 FF FF B9 F4"));
    rig.reply(Hex("01 03 02 0D 6B FD 3B"));
    EXPECT_EQ(rig.view.texts["Array_Rp"], "3435");
}

TEST(ReplyCycle, PendingKindMinusOneLeavesTheReplyInTheLink) {
    FormRig rig;
    rig.loadAndOpen();
    OnCommLog log(rig);
    rig.form->PendingKind = -1;
    rig.reply(Hex("01 03 02 00 FD 79 C5"));
    // The link did report the bytes, so what follows is the window's decision and not a lack of
    // data.
    ASSERT_FALSE(log.at.empty());
    EXPECT_FALSE(rig.timer1->enabled());
    EXPECT_EQ(rig.timer1->tickCount(), 0);
    EXPECT_EQ(rig.form->oComm()->DataLen(), 7);
    // Called directly, without the timer, it must leave the bytes alone as well.
    rig.form->HandleReply();
    EXPECT_EQ(rig.form->oComm()->DataLen(), 7);
    EXPECT_EQ(rig.view.monitor, "");
}

TEST(ReplyCycle, PortClosedReadClearsStoresKindAndTellsTheUser) {
    FormRig rig;
    // Loads the window without opening a port.
    rig.form->Form_Load();
    // Boxes shown while loading are not part of this test.
    rig.view.boxes.clear();
    const std::string monitor = rig.view.monitor;
    rig.view.texts["CH1"] = "25.3";
    rig.view.setListIndex("CHx", 0);
    rig.form->Command8_Click();
    // Clearing the field and storing the kind come before the check of the port, so both happen
    // although nothing is sent.
    EXPECT_EQ(rig.view.texts["CH1"], " ");
    EXPECT_EQ(rig.form->PendingKind, 2);
    ASSERT_EQ(rig.view.boxes.size(), 1u);
    EXPECT_EQ(rig.view.boxes[0].text, "串口未打开!");
    EXPECT_EQ(rig.view.boxes[0].icon, MsgIcon::Information);
    EXPECT_EQ(rig.view.boxes[0].title, "");
    EXPECT_EQ(rig.view.monitor, monitor);
    EXPECT_TRUE(rig.lib.written.empty());
}

TEST(ReplyCycle, NothingIsLoggedWhileMonitoringIsOff) {
    FormRig rig;
    rig.loadAndOpen();
    rig.form->AllowMonitor = false;
    rig.view.setListIndex("CHx", 0);
    rig.form->Command8_Click();
    // A reply from station 0 with a valid CRC is decoded like any other; switching the monitor off
    // silences only the log.
    rig.reply(Hex("00 03 02 00 FD 44 05"));
    EXPECT_EQ(rig.lib.written.size(), 1u);
    EXPECT_EQ(rig.view.texts["CH1"], "25.3");
    EXPECT_EQ(rig.view.monitor, "");
}

TEST(ReplyCycle, WhileAScanRunsTheCycleAndTheCommandsStandAside) {
    FormRig rig;
    rig.loadAndOpen();
    rig.view.setListIndex("CHx", 0);
    rig.form->PendingKind = 2;
    // The flag under test: while it is set, the window must keep its hands off the timer, the port
    // and the fields.
    rig.form->setScanActive(true);
    // The scanner armed the shared timer: the window's tick must not switch it off.
    rig.timer1->setInterval(10);
    rig.timer1->setEnabled(true);
    rig.form->Timer1_Timer();
    EXPECT_TRUE(rig.timer1->enabled());
    // Switched off by hand, so that the next check can tell whether oComm_OnComm arms it.
    rig.timer1->setEnabled(false);
    rig.form->oComm_OnComm();
    EXPECT_FALSE(rig.timer1->enabled());

    using Click = void (MainForm::*)();
    // Each command is called as its button would call it. None may send, open a box, change the
    // kind or clear a field.
    for (Click c :
         {&MainForm::Command8_Click, &MainForm::Command3_Click, &MainForm::Command26_Click,
          &MainForm::Command21_Click, &MainForm::Command6_Click, &MainForm::Command59_Click,
          &MainForm::Command83_Click, &MainForm::Command12_Click, &MainForm::Command13_Click,
          &MainForm::Command14_Click}) {
        (rig.form.get()->*c)();
    }
    EXPECT_TRUE(rig.lib.written.empty());
    EXPECT_TRUE(rig.view.boxes.empty());
    EXPECT_EQ(rig.form->PendingKind, 2);
    // Still empty and not the single blank that Command8_Click puts there when it runs.
    EXPECT_EQ(rig.view.texts["CH1"], "");

    // The commands work again as soon as the scan ends, with nothing else to reset.
    rig.form->setScanActive(false);
    rig.form->Command8_Click();
    EXPECT_EQ(rig.lib.written.size(), 1u);
}

// A view whose boxes run the event loop while they are open, as a modal box does.
class LoopingView : public FakeView {
  public:
    // Called while a box counts as open; empty means the box closes at once.
    std::function<void()> whileOpen;
    void messageBox(std::string_view t, MsgIcon icon, std::string_view title) override {
        // The box is recorded first, so it is already in `boxes` while the loop runs.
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
        // Replaces the rig's form with one that uses this view but keeps the rig's link, clock and
        // timers. rig.reply therefore still works, while results must be looked up in `view` and
        // not in rig.view.
        rig.form = std::make_unique<MainForm>(MainForm::Deps{view, rig.settings, rig.lib, rig.clock,
                                                             *rig.timerPCComm, *rig.timer1,
                                                             rig.clock, &rig.ports});
        rig.form->Form_Load();
        view.setListIndex("ComboPort", 1);
        view.setListIndex("Combt", 5);
        rig.form->cmdOpenPort_Click();
        // Leaves an empty monitor, so a test sees only what its own replies add.
        view.monitor.clear();
    }
    // While the next box is open, this reply arrives and falls due; `seen` gets the monitor
    // as it is when the box closes.
    void replyWhileBoxOpen(const char* reply, std::string& seen) {
        view.whileOpen = [this, reply, &seen] {
            // Short enough to end before an outer run of the clock does.
            rig.reply(Hex(reply), 500);
            seen = view.monitor;
            // Makes the hook serve one box only. It has to be the last step, because it also drops
            // the running lambda with everything it captured.
            view.whileOpen = nullptr;
        };
    }
};

TEST(ReplyCycle, AReplyDueWhileTheResetBoxIsOpenIsHandledAfterItCloses) {
    LoopingRig t;
    // A mark that the hook ran: it overwrites this with the monitor's text, which the test expects
    // to be empty.
    std::string seen = "?";
    // The second reply is not the reset's echo, so it is only logged and opens no second box.
    t.replyWhileBoxOpen("01 06 01 09 00 00 58 34", seen);
    t.rig.form->PendingKind = 7;
    t.rig.reply(Hex("01 06 01 09 A5 5A A3 5F"));
    ASSERT_EQ(t.view.boxes.size(), 1u);
    // The first reply is missing here too, because it is logged only after its box has closed.
    EXPECT_EQ(seen, "") << "nothing handled while the box was open";
    EXPECT_EQ(t.view.monitor,
              "接收: \r\n01 06 01 09 A5 5A A3 5F\r\n接收: \r\n01 06 01 09 00 00 58 34\r\n");
}

TEST(ReplyCycle, AReplyDueWhileAHandlerBoxIsOpenIsShownByTheNewKindAfterwards) {
    LoopingRig t;
    std::string seen = "?";
    // A kind other than the command's own. If the reply were still decoded as kind 3, it would
    // land in Array_Rp and not in CH1.
    t.rig.form->PendingKind = 3;
    t.replyWhileBoxOpen("01 03 02 00 FD 79 C5", seen);
    t.rig.form->Command8_Click();  // no channel: kind 2, CH1 cleared, then the box
    ASSERT_EQ(t.view.boxes.size(), 1u);
    EXPECT_EQ(seen, "");
    EXPECT_EQ(t.view.texts["CH1"], "25.3");
    EXPECT_EQ(t.view.monitor, "接收: \r\n01 03 02 00 FD 79 C5\r\n");
}

TEST(ReplyCycle, AnyBytesOnTheLineAreHandledWithoutHarm) {
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rng(52);
    // -1 is left out because it keeps the bytes in the link, which would break the last check.
    for (int kind : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 21, 30, 50, 51, 77}) {
        FormRig rig;
        rig.loadAndOpen();
        rig.form->PendingKind = kind;
        for (int n = 0; n < 40; ++n) {
            // 0 to 11 bytes, so many are too short to hold a value.
            Bytes b(static_cast<std::size_t>(rng() % 12));
            for (auto& x : b) x = static_cast<std::uint8_t>(rng());
            // Half of them with a valid CRC so they get decoded.
            if (n % 2 == 0) b = codec::AppendCRC(b);
            // Only the frames without a CRC can be empty, since AppendCRC adds two bytes. An empty
            // one would put nothing on the line.
            if (b.empty()) continue;
            rig.reply(b);
        }
        EXPECT_EQ(rig.form->PendingKind, kind);
        // Valid or not, everything received has been taken from the link, so one frame cannot run
        // into the next.
        EXPECT_EQ(rig.form->oComm()->DataLen(), 0);
    }
}

}  // namespace
}  // namespace kv52::test
