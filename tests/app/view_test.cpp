// The window as the handlers' view: the monitor box, message boxes, lists and text fields.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

#include "app/frm_main.h"

namespace kv52::test {
namespace {

// The tests drive frmMain through calls that name a control by its object name, and read the
// result back through the same calls or from the Qt widgets. No language is installed, so the
// texts are the Chinese ones. Each test has a window of its own, which stays hidden unless the
// test shows it. Across the list calls -1 means no selection, and a write that has no valid target
// is dropped without a report.
class ViewTest : public ::testing::Test {
  protected:
    frmMain w;
    QPlainTextEdit* monitor() { return w.findChild<QPlainTextEdit*>("txtMonitor"); }
};

TEST_F(ViewTest, MonitorAppendsLinesWithCrLfAndKeepsTheCaretAtTheEnd) {
    EXPECT_EQ(w.monitorText(), "本软件不支持43000波特率\r\n");
    w.monitorAppend("发送: \r\n01 03 00 28 00 01 04 02\r\n");
    w.monitorAppend("接收: \r\n01 03 02 00 FD 79 C5\r\n");
    EXPECT_EQ(w.monitorText(),
              "本软件不支持43000波特率\r\n发送: \r\n01 03 00 28 00 01 04 02\r\n"
              "接收: \r\n01 03 02 00 FD 79 C5\r\n");
    const QTextCursor c = monitor()->textCursor();
    // characterCount includes the closing paragraph mark, so the last place for the caret is one
    // less. An empty document counts 1 and has its caret at 0.
    EXPECT_EQ(c.position(), monitor()->document()->characterCount() - 1);
    EXPECT_FALSE(c.hasSelection());
}

TEST_F(ViewTest, MonitorAppendMovesTheCaretEvenAfterTheUserPlacedIt) {
    w.show();
    // Enough lines to overflow the box; without a scroll range the value and the maximum would
    // both be 0 and the check below would prove nothing.
    for (int i = 0; i < 200; ++i) w.monitorAppend("line\r\n");
    QTextCursor start(monitor()->document());
    monitor()->setTextCursor(start);
    w.monitorAppend("newest\r\n");
    QApplication::processEvents();
    EXPECT_EQ(monitor()->textCursor().position(), monitor()->document()->characterCount() - 1);
    // The box shows the newest line.
    auto* bar = monitor()->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ViewTest, ReplacingTheMonitorText) {
    w.setMonitorText(" ");
    EXPECT_EQ(w.monitorText(), " ");
    // Appending adds no line break in front, so the new text continues on the line of the blank.
    w.monitorAppend("a\r\n");
    EXPECT_EQ(w.monitorText(), " a\r\n");
}

TEST_F(ViewTest, EditableTypeListSelectsOnlyWhileItsTextNamesAnEntry) {
    auto* type = w.findChild<QComboBox*>("Array_type_CH1");
    EXPECT_EQ(w.listIndex("Array_type_CH1"), -1);
    EXPECT_EQ(w.text("Array_type_CH1"), "请选择");
    w.setListIndex("Array_type_CH1", 3);
    EXPECT_EQ(w.text("Array_type_CH1"), "NTC");
    // The index follows the text and not the last selection: NTX matches no entry and gives -1,
    // and RES then gives 2 although entry 3 was the one selected.
    type->setEditText("NTX");  // typed over the selected entry
    EXPECT_EQ(w.listIndex("Array_type_CH1"), -1);
    type->setEditText("RES");
    EXPECT_EQ(w.listIndex("Array_type_CH1"), 2);
    w.setListIndex("Array_type_CH1", -1);
    EXPECT_EQ(w.text("Array_type_CH1"), "");
    w.setText("Array_type_CH1", "PT1000");
    EXPECT_EQ(w.listIndex("Array_type_CH1"), 1);
}

TEST_F(ViewTest, ListSelectionOutsideTheEntriesIsIgnored) {
    w.setListIndex("CH_EN", 1);
    // The list has the entries 0 and 1, so 2 and -2 are both out of range and leave 1 selected. -1
    // is accepted and clears the selection together with the text.
    w.setListIndex("CH_EN", 2);
    w.setListIndex("CH_EN", -2);
    EXPECT_EQ(w.listIndex("CH_EN"), 1);
    w.setListIndex("CH_EN", -1);
    EXPECT_EQ(w.listIndex("CH_EN"), -1);
    EXPECT_EQ(w.text("CH_EN"), "");
    EXPECT_EQ(w.listCount("bt"), 12);
    EXPECT_EQ(w.listItem("bt", 8), "43000");
    // With 12 entries the last index is 11; the one after it reads as an empty string.
    EXPECT_EQ(w.listItem("bt", 12), "");
}

TEST_F(ViewTest, UnknownControlsReadAsEmptyAndIgnoreWrites) {
    w.setText("NoSuchControl", "x");
    w.setListIndex("NoSuchControl", 0);
    w.addListItem("NoSuchControl", "x");
    EXPECT_EQ(w.text("NoSuchControl"), "");
    EXPECT_EQ(w.listIndex("NoSuchControl"), -1);
    EXPECT_FALSE(w.isEnabled("NoSuchControl"));
}

struct BoxCase {
    const char* name;
    const char* text;
    MsgIcon icon;
    const char* title;  // as passed; "" for the application's title
    QMessageBox::Icon shownIcon;
    const char* shownTitle;
};

class MessageBoxes : public ViewTest, public ::testing::WithParamInterface<BoxCase> {};

// Without a handler the window shows a modal box with an OK button; it is answered here as a
// user would, from inside its own event loop.
TEST_P(MessageBoxes, ModalWithTextIconTitleAndOk) {
    const BoxCase& c = GetParam();
    QString seenText, seenTitle;
    // Starts as an icon that no case expects, so the check fails if the box was never looked at.
    QMessageBox::Icon seenIcon = QMessageBox::Warning;
    bool seenModal = false;
    int buttons = 0;
    // Queued before messageBox is called, because that call blocks until the box is answered. For
    // the same reason the locals captured by reference are still alive when this runs.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seenText = box->text();
        seenTitle = box->windowTitle();
        seenIcon = box->icon();
        seenModal = box->isModal();
        buttons = static_cast<int>(box->buttons().size());
        // The click ends the box, so everything is read from it first.
        box->button(QMessageBox::Ok)->click();
    });
    w.messageBox(c.text, c.icon, c.title);
    EXPECT_EQ(seenText, QString::fromUtf8(c.text));
    EXPECT_EQ(seenTitle, QString::fromUtf8(c.shownTitle));
    EXPECT_EQ(seenIcon, c.shownIcon);
    EXPECT_TRUE(seenModal);
    EXPECT_EQ(buttons, 1);
}

// The cases cover a title that is passed on as given, an empty one that becomes kv52, and both
// icon settings. The name field only labels the test.
INSTANTIATE_TEST_SUITE_P(Boxes, MessageBoxes,
                         ::testing::Values(BoxCase{"noPorts", "未发现串口!", MsgIcon::Information,
                                                   "警告", QMessageBox::Information, "警告"},
                                           BoxCase{"portClosed", "串口未打开!",
                                                   MsgIcon::Information, "",
                                                   QMessageBox::Information, "kv52"},
                                           BoxCase{"noType", "请先选择类型\r\n", MsgIcon::None, "",
                                                   QMessageBox::NoIcon, "kv52"},
                                           BoxCase{"resetDone", "复位成功", MsgIcon::None, "",
                                                   QMessageBox::NoIcon, "kv52"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv52::test
