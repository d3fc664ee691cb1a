// The loaded window offscreen: the port list and its tooltips, the panel's three states, the
// settings of the last open, the guard on `bt`, "CLR" and the close.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <set>

#include "mainform/main_form.h"
#include "window_rig.h"

namespace kv52::test {
namespace {

class PortPanelTest : public ::testing::Test {
  protected:
    IsolatedSettings isolated;

    static void Click(WindowRig& rig, const char* button) {
        auto* b = rig.find<QPushButton>(button);
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
    }
    static QSettings Stored() {
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, "kv52", "kv52");
    }
};

TEST_F(PortPanelTest, PortListShowsComNumbersWithTheirDevicePaths) {
    WindowRig rig;
    auto* ports = rig.find<QComboBox>("ComboPort");
    ASSERT_EQ(ports->count(), 3);
    const char* expected[][2] = {
        {"COM1", "/dev/ttyUSB0"}, {"COM3", "/dev/pts/7"}, {"COM12", "/dev/ttyS11"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ports->itemText(i), QString::fromLatin1(expected[i][0]));
        EXPECT_EQ(ports->itemData(i, Qt::ToolTipRole).toString(),
                  QString::fromLatin1(expected[i][1]));
        EXPECT_TRUE(ports->toolTip().contains(QString::fromLatin1(expected[i][0]) + " = " +
                                              QString::fromLatin1(expected[i][1])));
    }
    // First start: the first port and "300", one stop bit, no parity.
    EXPECT_EQ(ports->currentIndex(), 0);
    EXPECT_EQ(rig.find<QComboBox>("Combt")->currentText(), QStringLiteral("300"));
    EXPECT_EQ(rig.find<QComboBox>("StopBit")->currentIndex(), 0);
    EXPECT_EQ(rig.find<QComboBox>("Parity")->currentIndex(), 0);
    EXPECT_TRUE(rig.boxes.empty());
}

TEST_F(PortPanelTest, NoPortFoundWarnsAndLeavesOpenWithoutEffect) {
    WindowRig rig(std::set<int>{});
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].text, QStringLiteral("未发现串口!"));
    EXPECT_EQ(rig.boxes[0].icon, MsgIcon::Information);
    EXPECT_EQ(rig.boxes[0].title, QStringLiteral("警告"));
    EXPECT_EQ(rig.find<QComboBox>("ComboPort")->count(), 0);
    rig.lib.clearLog();
    Click(rig, "cmdOpenPort");
    EXPECT_TRUE(rig.lib.calls.empty());
}

struct PanelCase {
    const char* name;
    int rateIndex;  // entry of Combt
    bool portOpens;
    bool expectOpen;
};

class PanelStates : public PortPanelTest, public ::testing::WithParamInterface<PanelCase> {};

// Closed after load; Open after an open that worked; Open failed after one that did not,
// which a missing or busy port and the two rates outside the link's table all lead to.
TEST_P(PanelStates, OpenThenCloseMovesThroughTheStates) {
    const PanelCase& c = GetParam();
    WindowRig rig;
    auto enabled = [&](const char* n) { return rig.w().isEnabled(n); };
    auto expectState = [&](bool portList, bool open, bool close, bool lineSettings) {
        EXPECT_EQ(enabled("ComboPort"), portList);
        EXPECT_EQ(enabled("cmdOpenPort"), open);
        EXPECT_EQ(enabled("cmdClosePort"), close);
        for (const char* n : {"Combt", "StopBit", "Parity", "Command1"})
            EXPECT_EQ(enabled(n), lineSettings) << n;
    };
    expectState(true, true, false, true);

    rig.find<QComboBox>("ComboPort")->setCurrentIndex(2);  // COM12: a two-digit number
    rig.find<QComboBox>("Combt")->setCurrentIndex(c.rateIndex);
    if (!c.portOpens) rig.lib.setOpenable({});
    Click(rig, "cmdOpenPort");
    EXPECT_EQ(FormOf(rig.w())->oComm()->PortOpen(), c.expectOpen);
    if (c.expectOpen) {
        EXPECT_EQ(FormOf(rig.w())->oComm()->PortNo(), 12);
        expectState(false, false, true, false);
    } else {
        expectState(true, true, false, false);
    }
    EXPECT_FALSE(rig.find<QPushButton>("Command1")->isVisibleTo(&rig.w()));
    // Settings are stored whatever the open's result.
    EXPECT_EQ(Stored().value("Config/ComPort").toString(), QStringLiteral("2"));
    EXPECT_EQ(Stored().value("Config/Baudrate").toString(), QString::number(c.rateIndex));
    EXPECT_TRUE(rig.boxes.empty());

    if (c.expectOpen) {
        Click(rig, "cmdClosePort");
        expectState(true, true, false, true);
        EXPECT_FALSE(rig.lib.isOpen(12));
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PanelStates,
                         ::testing::Values(PanelCase{"opens9600", 5, true, true},
                                           PanelCase{"opens115200", 11, true, true},
                                           PanelCase{"rate43000", 8, true, false},
                                           PanelCase{"rate56000", 9, true, false},
                                           PanelCase{"portRefused", 5, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortPanelTest, SelectionsOfTheLastOpenComeBackAtTheNextStart) {
    {
        WindowRig first;
        first.find<QComboBox>("ComboPort")->setCurrentIndex(2);
        first.find<QComboBox>("Combt")->setCurrentIndex(6);
        Click(first, "cmdOpenPort");
        first.window->close();
    }
    WindowRig second;
    EXPECT_EQ(second.find<QComboBox>("ComboPort")->currentText(), QStringLiteral("COM12"));
    EXPECT_EQ(second.find<QComboBox>("Combt")->currentText(), QStringLiteral("19200"));
}

struct StoredCase {
    const char* name;
    const char* comPort;   // nullptr: absent
    const char* baudrate;  // nullptr: absent
    int portIndex;
    int rateIndex;
};

class StoredValues : public PortPanelTest, public ::testing::WithParamInterface<StoredCase> {};

// Values the tool never writes (not a whole number, negative, not an index of Combt) count as
// absent and select the default; a port index past the ports found selects no port.
TEST_P(StoredValues, SelectWhatTheLoadRulesSay) {
    const StoredCase& c = GetParam();
    {
        QSettings s = Stored();
        if (c.comPort) s.setValue("Config/ComPort", QString::fromLatin1(c.comPort));
        if (c.baudrate) s.setValue("Config/Baudrate", QString::fromLatin1(c.baudrate));
    }
    WindowRig rig;
    EXPECT_EQ(rig.find<QComboBox>("ComboPort")->currentIndex(), c.portIndex);
    EXPECT_EQ(rig.find<QComboBox>("Combt")->currentIndex(), c.rateIndex);
    if (c.portIndex < 0) {
        rig.lib.clearLog();
        Click(rig, "cmdOpenPort");
        EXPECT_TRUE(rig.lib.calls.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Load, StoredValues,
                         ::testing::Values(StoredCase{"absent", nullptr, nullptr, 0, 0},
                                           StoredCase{"third", "2", "5", 2, 5},
                                           StoredCase{"portPastList", "3", "11", -1, 11},
                                           StoredCase{"portFarPastList", "99", "1", -1, 1},
                                           StoredCase{"notNumbers", "COM3", "9600x", 0, 0},
                                           StoredCase{"empty", "", "", 0, 0},
                                           StoredCase{"negative", "-1", "-2", 0, 0},
                                           StoredCase{"ratePastList", "1", "12", 1, 0},
                                           StoredCase{"fraction", "1.5", "2.0", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortPanelTest, ModuleBaudListNeverKeeps43000) {
    WindowRig rig;
    auto* bt = rig.find<QComboBox>("bt");
    bt->setCurrentIndex(8);  // a change
    EXPECT_EQ(bt->currentIndex(), 5);
    bt->setCurrentIndex(3);
    EXPECT_EQ(bt->currentIndex(), 3);
    rig.w().setListIndex("bt", 8);  // as a reply shows a value read from the module
    EXPECT_EQ(bt->currentIndex(), 5);
    EXPECT_EQ(bt->currentText(), QStringLiteral("9600"));
    // A click on the entry: the popup's activation of index 8.
    bt->blockSignals(true);
    bt->setCurrentIndex(8);
    bt->blockSignals(false);
    emit bt->activated(8);
    EXPECT_EQ(bt->currentIndex(), 5);
    // Validation: the list losing the focus.
    bt->blockSignals(true);
    bt->setCurrentIndex(8);
    bt->blockSignals(false);
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(bt, &out);
    EXPECT_EQ(bt->currentIndex(), 5);
}

TEST_F(PortPanelTest, ClrLeavesExactlyOneSpaceAndTheNextLineFollowsIt) {
    WindowRig rig;
    rig.w().monitorAppend("发送: \r\n01 03 00 28 00 01 04 02\r\n");
    Click(rig, "Command23");
    EXPECT_EQ(rig.w().monitorText(), " ");
    EXPECT_EQ(rig.find<QPlainTextEdit>("txtMonitor")->toPlainText(), QStringLiteral(" "));
    FormOf(rig.w())->AppendMonitor("接收: ");
    EXPECT_EQ(rig.w().monitorText(), " 接收: \r\n");
}

TEST_F(PortPanelTest, ClosingTheWindowClosesAnOpenPort) {
    WindowRig rig;
    rig.find<QComboBox>("Combt")->setCurrentIndex(5);
    Click(rig, "cmdOpenPort");
    ASSERT_TRUE(rig.lib.isOpen(1));
    rig.window->close();
    EXPECT_FALSE(rig.lib.isOpen(1));
    EXPECT_EQ(FormOf(rig.w()), nullptr);
    rig.window.reset();
}

TEST_F(PortPanelTest, ReadWithThePortClosedSaysSoAndSendsNothing) {
    WindowRig rig;
    rig.find<QComboBox>("CHx")->setCurrentIndex(2);
    rig.w().setText("CH1", "25.3");
    Click(rig, "Command8");
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].text, QStringLiteral("串口未打开!"));
    EXPECT_EQ(rig.boxes[0].icon, MsgIcon::Information);
    EXPECT_EQ(rig.boxes[0].title, QStringLiteral("kv52"));
    EXPECT_TRUE(rig.lib.written.empty());
    EXPECT_EQ(rig.w().text("CH1"), " ");
    EXPECT_EQ(FormOf(rig.w())->PendingKind, PendingKind::ReadTemp);
}

// The window hands every button but the hidden search and the two that open the overview and
// the bus window to the form's one entry, so the guard there covers them all.
TEST_F(PortPanelTest, EveryButtonButTheSearchReachesTheFormsEntry) {
    WindowRig rig;
    std::set<QString> handled;
    for (const auto& b : MainForm::buttons())
        handled.insert(
            QString::fromUtf8(b.control.data(), static_cast<qsizetype>(b.control.size())));
    for (const QPushButton* b : rig.w().findChildren<QPushButton*>()) {
        if (b->objectName() == QLatin1String("Command1") ||
            b->objectName() == QLatin1String("cmdOverview") ||
            b->objectName() == QLatin1String("cmdBus"))
            continue;
        EXPECT_TRUE(handled.count(b->objectName())) << b->objectName().toStdString();
    }
}

TEST_F(PortPanelTest, ClicksStandAsideWhileAnotherDriverHoldsTheLine) {
    WindowRig rig;
    rig.find<QComboBox>("Combt")->setCurrentIndex(5);
    Click(rig, "cmdOpenPort");
    ASSERT_TRUE(rig.lib.isOpen(1));
    rig.find<QComboBox>("CHx")->setCurrentIndex(0);
    rig.w().setText("Slaveaddr", "1");
    FormOf(rig.w())->setLineBorrowed(true);
    Click(rig, "Command8");
    EXPECT_TRUE(rig.lib.written.empty());
    EXPECT_TRUE(rig.boxes.empty());
    FormOf(rig.w())->setLineBorrowed(false);
    Click(rig, "Command8");
    EXPECT_EQ(rig.lib.written.size(), 1u);
    // The port itself stays the user's: the other driver copes with it going away.
    FormOf(rig.w())->setLineBorrowed(true);
    Click(rig, "cmdClosePort");
    EXPECT_FALSE(rig.lib.isOpen(1));
}

}  // namespace
}  // namespace kv52::test
