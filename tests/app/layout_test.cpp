// The main window as its layout table gives it: every control by name, with its kind, group,
// texts, entries, tooltip, font size, alignment and visibility; the groups in their rows and
// columns; the window's caption, size and border.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <optional>

#include "window_rig.h"

namespace kv52::test {
namespace {

// The order matters as well as the texts, since the item check compares whole lists. Combt takes
// this list as it is, and BaudEntries() derives the list of bt from it.
const QStringList kRates = {"300",   "600",   "1200",  "2400",  "4800",  "9600",
                            "19200", "38400", "43000", "56000", "57600", "115200"};

QStringList Channels() {
    QStringList l;
    for (int i = 1; i <= 32; ++i) l << QStringLiteral("CH%1").arg(i);
    return l;
}

// Replaces the first two entries instead of removing them, so an index means the same rate in both
// lists: index 5 is 9600 here and in kRates.
QStringList BaudEntries() {
    QStringList l = kRates;
    l[0] = l[1] = QStringLiteral("不支持");
    return l;
}

// One expected control. An empty string in text or tooltip is a real expectation, that the control
// has none, while nullptr skips the check.
struct ControlRow {
    const char* name;
    const char* kind;     // Qt class
    const char* group;    // caption of the enclosing group, "" for none
    const char* text;     // caption or initial text; nullptr: not checked
    const char* tooltip;  // nullptr: not checked
    // Left empty, the entries are not checked; a list also demands that the control is a combo
    // box.
    std::optional<QStringList> items;
    // Whether the control would appear once the window is shown; the window itself stays hidden
    // during this check.
    bool shown;
    double points;
    // Compared for labels and line edits only. On a button or a combo box the false in the table
    // claims nothing.
    bool centred;
};

const char* const kSet = "设置";
const char* const kRead = "读取";

// The expected state of a fresh window. The group column names the direct parent, so a control
// moved into a nested container fails even if it looks the same on screen.
std::vector<ControlRow> Rows() {
    return {
        {"Label5", "QLabel", "", "KV52 调试软件", "", {}, true, 27.75, true},
        {"ComboPort", "QComboBox", "通迅口", nullptr, nullptr, {}, true, 9, false},
        {"Combt", "QComboBox", "通迅口", nullptr, "不支持43000", kRates, true, 10.5, false},
        {"StopBit", "QComboBox", "通迅口", nullptr, "PC端停止位不支持1.5位", QStringList{"1", "2"},
         true, 10.5, false},
        {"cmdClosePort", "QPushButton", "通迅口", "关闭", "", {}, true, 9, false},
        {"cmdOpenPort", "QPushButton", "通迅口", "打开", "", {}, true, 9, false},
        {"Parity", "QComboBox", "通迅口", nullptr, "校验", QStringList{"None", "Odd", "Even"}, true,
         10.5, false},
        {"Command1", "QPushButton", "通迅口", "自动查找", "请先关闭串口", {}, false, 9, false},
        {"Slaveaddr",
         "QLineEdit",
         "站地址",
         "0",
         "需要配置的设备的站地址，广播请用0",
         {},
         true,
         9,
         true},
        {"CHx", "QComboBox", "通道选择", "", "传感器与模拟量共用通道选择", Channels(), true, 10.5,
         false},
        {"Command83",
         "QPushButton",
         "",
         "复位通信参数",
         "在模块上电2秒内发送指令可进行波特率，校验，停止位，站地址复位成9600，8 N 1 1",
         {},
         true,
         9,
         false},
        {"Command59", "QPushButton", "", "重启模块", "", {}, true, 9, false},
        {"CH1", "QLineEdit", "实时温度(℃)", "", "", {}, true, 9, true},
        {"Command8", "QPushButton", "实时温度(℃)", kRead, "", {}, true, 9, false},
        {"Command3", "QPushButton", "偏移值设置", kSet, "", {}, true, 9, false},
        {"just1", "QLineEdit", "偏移值设置", "0", "设置范围为(-12.8~12.7)", {}, true, 9, true},
        {"Command2", "QPushButton", "偏移值设置", kRead, "", {}, true, 9, false},
        {"Command26", "QPushButton", "传感器类型设置", kSet, "", {}, true, 9, false},
        {"Array_type_CH1", "QComboBox", "传感器类型设置", "请选择", "",
         QStringList{"PT100", "PT1000", "RES", "NTC"}, true, 10.5, false},
        {"Command27", "QPushButton", "传感器类型设置", kRead, "", {}, true, 9, false},
        {"Command12", "QPushButton", "传感器类型设置", "set all CH", "", {}, true, 9, false},
        {"resistance", "QLineEdit", "电阻值", "", "", {}, true, 9, true},
        {"Command11", "QPushButton", "电阻值", kRead, "", {}, true, 9, false},
        {"Command10", "QPushButton", "K值设置", kSet, "", {}, true, 9, false},
        {"Array_Rp", "QLineEdit", "K值设置", "", "1-65535", {}, true, 9, true},
        {"Command9", "QPushButton", "K值设置", kRead, "", {}, true, 9, false},
        {"Command13", "QPushButton", "K值设置", "set all CH", "", {}, true, 9, false},
        {"Command6", "QPushButton", "波特率", kSet, "", {}, true, 9, false},
        {"bt", "QComboBox", "波特率", "", "PC端不支持43000", BaudEntries(), true, 10.5, false},
        {"Command7", "QPushButton", "波特率", kRead, "", {}, true, 9, false},
        {"random_ID", "QLineEdit", "ID", "", "随机ID，会重复", {}, true, 9, true},
        {"Command58", "QPushButton", "ID", kRead, "", {}, true, 9, false},
        {"B_set", "QPushButton", "B值设置", kSet, "", {}, true, 9, false},
        {"Array_Bx", "QLineEdit", "B值设置", "", "1-65535", {}, true, 9, true},
        {"B_read", "QPushButton", "B值设置", kRead, "", {}, true, 9, false},
        {"Command14", "QPushButton", "B值设置", "set all CH", "", {}, false, 9, false},
        {"Command64", "QPushButton", "停止位", kSet, "", {}, true, 9, false},
        {"usart_stop", "QComboBox", "停止位", "", "PC端不支持1.5，可使用2.0停止位测试",
         QStringList{"1.0", "1.5", "2.0"}, true, 10.5, false},
        {"Command65", "QPushButton", "停止位", kRead, "", {}, true, 9, false},
        {"Command16", "QPushButton", "通道使能", kSet, "", {}, true, 9, false},
        {"CH_EN", "QComboBox", "通道使能", "", "", QStringList{"关闭", "开启"}, true, 10.5, false},
        {"Command15", "QPushButton", "通道使能", kRead, "", {}, true, 9, false},
        {"Command17", "QPushButton", "通道使能", "set all CH", "", {}, true, 9, false},
        {"Command21", "QPushButton", "站地址设置", kSet, "", {}, true, 9, false},
        {"fhGPRSaddr", "QLineEdit", "站地址设置", "", "", {}, true, 9, true},
        {"Command20", "QPushButton", "站地址设置", kRead, "", {}, true, 9, false},
        {"Command60", "QPushButton", "校验", kSet, "", {}, true, 9, false},
        {"usart_PS", "QComboBox", "校验", "", "", QStringList{"NONE", "ODD", "EVEN"}, true, 10.5,
         false},
        {"Command57", "QPushButton", "校验", kRead, "", {}, true, 9, false},
        {"NtcTemp", "QLineEdit", "模块温度", "", "LM47Q无此功能", {}, false, 9, true},
        {"Command25", "QPushButton", "模块温度", kRead, "", {}, false, 9, false},
        {"Command23", "QPushButton", "", "CLR", "", {}, true, 9, false},
        {"txtMonitor", "QPlainTextEdit", "", "本软件不支持43000波特率\n", "", {}, true, 9, false},
    };
}

// GoogleTest builds a new fixture for each test, so each one starts with an untouched window and
// may change or show it without affecting the others.
class LayoutTest : public ::testing::Test {
  protected:
    // No serial library behind it: the layout is the window's own, before any load.
    frmMain w;
};

// Looks each control up by object name and compares it with its row. The trace puts that name into
// each failure message, as the checks themselves are the same for all rows.
TEST_F(LayoutTest, EveryControlAsTheLayoutTableGivesIt) {
    for (const auto& r : Rows()) {
        SCOPED_TRACE(r.name);
        QWidget* c = w.findChild<QWidget*>(QString::fromLatin1(r.name));
        // Ends the test at the first missing control, because everything below dereferences the
        // pointer.
        ASSERT_NE(c, nullptr);
        // The meta-object reports the most derived class that has Q_OBJECT, so a subclass of the
        // expected widget with its own Q_OBJECT would fail here.
        EXPECT_STREQ(c->metaObject()->className(), r.kind);

        auto* g = qobject_cast<QGroupBox*>(c->parentWidget());
        // Outside a group box the cast gives null and the title a null QString, which compares
        // equal to the empty caption in the table.
        EXPECT_EQ(g ? g->title() : QString(), QString::fromUtf8(r.group));

        if (r.text) {
            // At most one of these casts succeeds, as the five classes do not derive from each
            // other. The texts are read as they stand before anything is loaded.
            QString text;
            if (auto* b = qobject_cast<QPushButton*>(c)) text = b->text();
            if (auto* l = qobject_cast<QLabel*>(c)) text = l->text();
            if (auto* e = qobject_cast<QLineEdit*>(c)) text = e->text();
            // An empty expectation means that no entry is selected at the start. The editable list
            // can show a text that is not among its entries, which is how "请选择" appears above the
            // four sensor types.
            if (auto* cb = qobject_cast<QComboBox*>(c)) text = cb->currentText();
            if (auto* m = qobject_cast<QPlainTextEdit*>(c)) text = m->toPlainText();
            EXPECT_EQ(text, QString::fromUtf8(r.text));
        }
        if (r.tooltip) {
            EXPECT_EQ(c->toolTip(), QString::fromUtf8(r.tooltip));
        }
        if (r.items) {
            auto* cb = qobject_cast<QComboBox*>(c);
            ASSERT_NE(cb, nullptr);
            QStringList items;
            // Collects the entries in order, so a missing, extra or swapped entry fails the
            // comparison.
            for (int i = 0; i < cb->count(); ++i) items << cb->itemText(i);
            EXPECT_EQ(items, *r.items);
            // Only the sensor type list takes typing.
            EXPECT_EQ(cb->isEditable(), QString::fromLatin1(r.name) == "Array_type_CH1");
        }
        // isVisible() would be false for every control while the window is hidden. isVisibleTo()
        // instead tells whether the control would appear if the window were shown.
        EXPECT_EQ(c->isVisibleTo(&w), r.shown);
        // The floating-point size is needed for 10.5 and 27.75, which an integer point size cannot
        // hold.
        EXPECT_DOUBLE_EQ(c->font().pointSizeF(), r.points);
        // Checks the family asked for, not the font the platform finally draws with, so the test
        // does not need that font installed. value(0) gives an empty string if no family is set.
        EXPECT_EQ(c->font().families().value(0), QStringLiteral("宋体"));
        if (auto* e = qobject_cast<QLineEdit*>(c)) {
            // The mask drops the vertical alignment flags, which the table does not describe.
            EXPECT_EQ(e->alignment() & Qt::AlignHCenter, r.centred ? Qt::AlignHCenter : 0);
        }
        if (auto* l = qobject_cast<QLabel*>(c)) {
            EXPECT_EQ(l->alignment() & Qt::AlignHCenter, r.centred ? Qt::AlignHCenter : 0);
        }
        if (auto* b = qobject_cast<QPushButton*>(c)) {
            // In a QDialog push buttons are auto-default unless told otherwise, and Enter could
            // then press one while a field is being edited.
            EXPECT_FALSE(b->autoDefault());
        }
    }
}

TEST_F(LayoutTest, TitleIsBlueBoldAcrossTheTop) {
    auto* title = w.findChild<QLabel*>("Label5");
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor(Qt::blue));
    // Compares with the window's own width, so the title must span it without side margins.
    EXPECT_EQ(title->width(), w.width());
    EXPECT_EQ(title->y() < 10, true);
}

// The caption serves as the lookup key, and row and column say which boxes must line up. Pixel
// positions are not listed, so the whole grid may move without a change here.
struct GroupRow {
    const char* caption;
    int row;     // 1 to 5, 6 for the hidden group below row 5
    int column;  // 0 left, 1 middle, 2 right; -1 not in a column
    bool blue;
    double points;
};

// Checks colour, size and visibility group by group and gathers the positions of rows 2 to 5 on
// the way. The order of rows and columns is compared afterwards, when all positions are known.
TEST_F(LayoutTest, GroupsInFiveRowsAndThreeColumnsBluePerChannel) {
    const GroupRow groups[] = {
        {"通迅口", 1, 0, false, 9},       {"站地址", 1, -1, false, 10.5},
        {"通道选择", 1, -1, true, 10.5},  {"实时温度(℃)", 2, 0, true, 10.5},
        {"偏移值设置", 2, 1, true, 10.5}, {"传感器类型设置", 2, 2, true, 10.5},
        {"电阻值", 3, 0, true, 10.5},     {"K值设置", 3, 1, true, 10.5},
        {"波特率", 3, 2, false, 10.5},    {"ID", 4, 0, false, 10.5},
        {"B值设置", 4, 1, true, 10.5},    {"停止位", 4, 2, false, 10.5},
        {"通道使能", 5, 0, true, 10.5},   {"站地址设置", 5, 1, false, 10.5},
        {"校验", 5, 2, false, 10.5},      {"模块温度", 6, -1, false, 10.5},
    };
    // The y of the first group met in each row, which the later groups of that row must match.
    std::map<int, int> rowY;
    // The x of each group by column. Rows 2 to 5 give four values for each of the three columns.
    std::map<int, std::vector<int>> columnX;
    // Taken from a plain widget rather than written as black, so the check follows the palette of
    // the style in use.
    const QColor defaultText = QWidget().palette().color(QPalette::WindowText);
    for (const auto& g : groups) {
        SCOPED_TRACE(g.caption);
        QGroupBox* box = nullptr;
        for (auto* b : w.findChildren<QGroupBox*>())
            if (b->title() == QString::fromUtf8(g.caption)) box = b;
        // Guards the dereferences below and ends the test, so the comparisons after the loop run
        // only with every group found.
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->palette().color(QPalette::WindowText),
                  g.blue ? QColor(Qt::blue) : defaultText);
        EXPECT_DOUBLE_EQ(box->font().pointSizeF(), g.points);
        // Row 6 marks the one group that is hidden; the others must be visible.
        EXPECT_EQ(box->isVisibleTo(&w), g.row != 6);
        // Leaves out row 1, where two of the three groups belong to no column, and the hidden
        // group.
        if (g.row >= 2 && g.row <= 5) {
            // Asks with count() because operator[] would insert a y of 0 for a row not seen yet.
            if (rowY.count(g.row)) {
                EXPECT_EQ(box->y(), rowY[g.row]);
            }
            rowY[g.row] = box->y();
            columnX[g.column].push_back(box->x());
        }
    }
    // Starts at 3 because each row is compared with the one above it and row 2 is the first
    // recorded. y grows downwards, so a greater y is a lower row.
    for (int r = 3; r <= 5; ++r) {
        EXPECT_GT(rowY[r], rowY[r - 1]);
    }
    for (int c = 0; c < 3; ++c) {
        for (int x : columnX[c]) {
            // Exact equality: the four groups of a column share one left edge.
            EXPECT_EQ(x, columnX[c].front());
        }
        if (c > 0) {
            // Only the left edges are compared, which fixes the order of the columns but not the
            // space between them.
            EXPECT_GT(columnX[c].front(), columnX[c - 1].front());
        }
    }
    const auto* offset = w.findChild<QGroupBox*>("Frame5");
    // The group has its own tooltip, with a hyphen and without the words that the field's tooltip
    // puts before the range.
    EXPECT_EQ(offset->toolTip(), QStringLiteral("(-12.8-12.7)"));
}

// Each triple is the set button, the field and the read button of one group. A null first entry
// marks a value that can only be read.
TEST_F(LayoutTest, SetStandsLeftOfTheFieldAndReadRightOfIt) {
    const char* triples[][3] = {
        {"Command3", "just1", "Command2"},      {"Command26", "Array_type_CH1", "Command27"},
        {"Command10", "Array_Rp", "Command9"},  {"Command6", "bt", "Command7"},
        {"B_set", "Array_Bx", "B_read"},        {"Command64", "usart_stop", "Command65"},
        {"Command16", "CH_EN", "Command15"},    {"Command21", "fhGPRSaddr", "Command20"},
        {"Command60", "usart_PS", "Command57"}, {nullptr, "CH1", "Command8"},
        {nullptr, "resistance", "Command11"},   {nullptr, "random_ID", "Command58"},
        {nullptr, "NtcTemp", "Command25"},
    };
    for (const auto& t : triples) {
        SCOPED_TRACE(t[1]);
        auto* field = w.findChild<QWidget*>(t[1]);
        auto* read = w.findChild<QWidget*>(t[2]);
        // QRect::right() is x + width - 1, so widgets that just touch pass and an overlap of one
        // pixel fails. The coordinates are relative to the parent.
        EXPECT_LT(field->geometry().right(), read->x());
        EXPECT_LE(read->geometry().right(), read->parentWidget()->width());
        if (t[0]) {
            // With the check above this gives the full order: set button, field, read button, none
            // overlapping.
            EXPECT_LT(w.findChild<QWidget*>(t[0])->geometry().right(), field->x());
        } else {
            // Without a set button the field must move up to the left: in a group 200 wide it has
            // to start before x = 50.
            EXPECT_LT(field->x(), field->parentWidget()->width() / 4);
        }
    }
}

// y is relative to the group box, so 0 puts the button on the frame line beside the caption, clear
// of the row of controls below.
TEST_F(LayoutTest, SetAllButtonsSitOnTheTopEdgeAtTheRight) {
    // Command14 is among them although the table has it hidden: geometry is set whether or not a
    // widget is visible.
    for (const char* name : {"Command12", "Command13", "Command14", "Command17"}) {
        SCOPED_TRACE(name);
        auto* b = w.findChild<QPushButton*>(name);
        EXPECT_EQ(b->y(), 0);
        EXPECT_GT(b->x(), b->parentWidget()->width() / 2);
        EXPECT_LE(b->geometry().right(), b->parentWidget()->width());
    }
}

// Qt clips a child to its parent, so a button that starts at or beyond the parent's right edge
// would stay out of sight even if something made it visible.
TEST_F(LayoutTest, HiddenSearchButtonLiesOutsideThePanel) {
    auto* b = w.findChild<QPushButton*>("Command1");
    EXPECT_GE(b->x(), b->parentWidget()->width());
}

TEST_F(LayoutTest, ClrOverlapsTheTopEdgeOfTheMonitorAtTheRight) {
    auto* clr = w.findChild<QPushButton*>("Command23");
    auto* mon = w.findChild<QPlainTextEdit*>("txtMonitor");
    // Together with the next check: the button starts above the monitor's top edge and ends below
    // it, so it straddles that edge.
    EXPECT_LT(clr->y(), mon->y());
    EXPECT_GT(clr->geometry().bottom(), mon->y());
    EXPECT_GT(clr->x(), mon->width() / 2);
    EXPECT_EQ(mon->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // True only with equal margins on both sides: in a window 651 wide, a margin of 8 needs a
    // monitor 635 wide.
    EXPECT_EQ(mon->width() + 2 * mon->x(), w.width());
    EXPECT_GT(mon->y(), w.findChild<QGroupBox*>("Frame15")->geometry().bottom());
    // The button is drawn over the box, not under it.
    EXPECT_GT(w.children().indexOf(clr), w.children().indexOf(mon));
}

TEST_F(LayoutTest, WindowCaptionSizeBorderAndTimers) {
    // The address in the caption comes from the build's macro and is shown in capitals, so the
    // expected text is put together the same way and follows the macro.
    EXPECT_EQ(w.windowTitle(), QStringLiteral("KV52 调试软件 ") +
                                   QStringLiteral(KV52_MAKER_URL).toUpper() +
                                   QStringLiteral(" V1.0"));
    // Equal minimum and maximum sizes are what keeps the window from being resized.
    EXPECT_EQ(w.minimumSize(), QSize(651, 605));
    EXPECT_EQ(w.maximumSize(), QSize(651, 605));
    const Qt::WindowFlags f = w.windowFlags();
    EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(f & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
    // Asks for the exact size among those the icon carries, which also fails when the icon did not
    // load at all.
    EXPECT_TRUE(w.windowIcon().availableSizes().contains(QSize(24, 24)));

    auto* poll = w.findChild<QTimer*>("timerPCComm");
    auto* reply = w.findChild<QTimer*>("Timer1");
    // One assertion for both timers, as each is dereferenced below.
    ASSERT_TRUE(poll && reply);
    EXPECT_FALSE(reply->isActive());
    // The interval is already set although the timer is idle, so it does not depend on a first
    // request.
    EXPECT_EQ(reply->interval(), 300);
    EXPECT_FALSE(poll->isActive());
}

// The one test here that shows the window, since centring is checked at the first show. Offscreen
// it needs no real display.
TEST_F(LayoutTest, CentredOnTheScreenWhenFirstShown) {
    w.show();
    const QRect screen = w.screen()->availableGeometry();
    // Compares the frame, title bar included, with the screen area left free by panels. One pixel
    // of tolerance covers the rounding of integer centres.
    EXPECT_LE(std::abs(w.frameGeometry().center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(w.frameGeometry().center().y() - screen.center().y()), 1);
}

}  // namespace
}  // namespace kv52::test
