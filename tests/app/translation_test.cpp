// The window's language: which one the locale and --lang choose, the English window and its
// message boxes and monitor lines, texts assembled from parts, and an English layout that cuts
// no text off. Chinese, the texts as written, is what every other window test checks.
#include "app/translation.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>

#include "app/app_options.h"
#include "window_rig.h"

namespace kv52::test {
namespace {

// The choice of language is checked first, as plain functions over tables of input; after that
// English is installed and texts are read through TrCore and through whole windows. An installed
// language outlasts the test that installed it, so the fixtures install it in SetUp, before a
// window is built, and remove it in TearDown. The layout tests run once per language and compare
// measured text widths with the room in each control.
constexpr UiLanguage En = UiLanguage::English;
constexpr UiLanguage Zh = UiLanguage::Chinese;

// The fields stand in order of precedence. A null pointer is a variable that is not set, and an
// empty string is passed over in the same way.
struct LocaleCase {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    UiLanguage expected;
};

class LocaleChoice : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleChoice, FirstSetVariableDecides) {
    const LocaleCase& c = GetParam();
    EXPECT_EQ(LanguageOfEnvironment(c.lcAll, c.lcMessages, c.lang), c.expected);
}

// Two rows show the precedence. With "C", null and "en_US.UTF-8" the first value is set and
// decides, so the result is Chinese although the last one is English. With "", "en_US.UTF-8" and
// "zh_CN.UTF-8" the empty first value is skipped and the second gives English. A locale that is
// neither English nor Chinese, such as de_DE, falls back to Chinese.
INSTANTIATE_TEST_SUITE_P(
    Locales, LocaleChoice,
    ::testing::Values(
        LocaleCase{nullptr, nullptr, "en_US.UTF-8", En}, LocaleCase{nullptr, nullptr, "en_GB", En},
        LocaleCase{nullptr, nullptr, "en", En}, LocaleCase{nullptr, nullptr, "en@quot", En},
        LocaleCase{nullptr, nullptr, "C", Zh}, LocaleCase{nullptr, nullptr, "C.UTF-8", Zh},
        LocaleCase{nullptr, nullptr, "POSIX", Zh}, LocaleCase{nullptr, nullptr, "zh_CN.UTF-8", Zh},
        LocaleCase{nullptr, nullptr, "de_DE.UTF-8", Zh},
        LocaleCase{nullptr, nullptr, "eno", Zh},  // not "en" followed by a part
        LocaleCase{nullptr, nullptr, nullptr, Zh}, LocaleCase{"C", nullptr, "en_US.UTF-8", Zh},
        LocaleCase{"en_US.UTF-8", "C", "zh_CN.UTF-8", En},
        LocaleCase{"", "en_US.UTF-8", "zh_CN.UTF-8", En},
        LocaleCase{nullptr, "zh_CN.UTF-8", "en_US.UTF-8", Zh},
        LocaleCase{"", "", "en_AU.UTF-8", En}));

struct OptionCase {
    std::vector<std::string> args;
    UiLanguage fromLocale;
    UiLanguage expected;
    // When this is true the parser must return an error text, and expected is not looked at.
    bool error;
};

class LangOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(LangOption, OverridesTheLocale) {
    const OptionCase& c = GetParam();
    const AppOptions o = ParseAppOptions(c.args, c.fromLocale);
    EXPECT_EQ(!o.error.empty(), c.error) << o.error;
    if (!c.error) {
        EXPECT_EQ(o.language, c.expected);
    }
}

// Without --lang the language of the locale stands. An unsupported locale falls back quietly, but
// an unsupported value given to --lang is an error, as are a missing and an empty value. The row
// with -platform shows that an option meant for Qt is passed over without an error.
INSTANTIATE_TEST_SUITE_P(
    Options, LangOption,
    ::testing::Values(OptionCase{{}, En, En, false}, OptionCase{{}, Zh, Zh, false},
                      OptionCase{{"--lang", "en"}, Zh, En, false},
                      OptionCase{{"--lang=en"}, Zh, En, false},
                      OptionCase{{"--lang", "zh"}, En, Zh, false},
                      OptionCase{{"--lang", "en_US.UTF-8"}, Zh, En, false},
                      OptionCase{{"-platform", "offscreen", "--lang", "en"}, Zh, En, false},
                      OptionCase{{"--lang"}, Zh, Zh, true},
                      OptionCase{{"--lang", "fr"}, Zh, Zh, true},
                      OptionCase{{"--lang="}, Zh, Zh, true}));

// Installs English for one test and takes it away again, so other tests see the texts as
// written.
class English : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(InstallLanguage(UiLanguage::English)); }
    void TearDown() override { RemoveLanguage(); }
    IsolatedSettings isolated;
};

struct CoreTextCase {
    const char* chinese;
    const char* english;
};

// English already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class CoreTexts : public English, public ::testing::WithParamInterface<CoreTextCase> {};

TEST_P(CoreTexts, WholeOrByTheirMarkedParts) {
    const CoreTextCase& c = GetParam();
    EXPECT_EQ(TrCore(c.chinese), QString::fromUtf8(c.english));
    // Removed inside the test to show that the same call then gives the input back byte for byte.
    // TearDown removes it once more, so RemoveLanguage has to bear being called with nothing
    // installed.
    RemoveLanguage();
    EXPECT_EQ(TrCore(c.chinese).toUtf8(), QByteArray(c.chinese));
}

// Assembled texts keep their variable parts: in the line for COM-12 the port number and 115200
// come through unchanged while the words around them are translated. Texts with nothing to
// translate, such as 25.3, pass through whole.
INSTANTIATE_TEST_SUITE_P(
    Texts, CoreTexts,
    ::testing::Values(
        CoreTextCase{"请先选择通道", "Select a channel first"},
        CoreTextCase{"未发现串口!", "No serial port found!"},
        CoreTextCase{"发送: \r\n01 03 00 28 00 01 84 02\r\n",
                     "Sent: \r\n01 03 00 28 00 01 84 02\r\n"},
        CoreTextCase{"开始检测: COM-3, 波特率 = 9600", "Checking: COM-3, baud rate = 9600"},
        CoreTextCase{"完成检测: COM-12, 波特率 = 115200, 通讯超时",
                     "Checked: COM-12, baud rate = 115200, timed out"},
        CoreTextCase{"站地址设置 (fhGPRSaddr) 无效：请输入 0 ~ 65535 之间的数值",
                     "Station address (fhGPRSaddr) is invalid: enter a number in the range 0 ~ "
                     "65535."},
        CoreTextCase{"站地址 (Slaveaddr) 无效：请输入 0 ~ 255 之间的数值，0 为广播",
                     "Station (Slaveaddr) is invalid: enter a number in the range 0 ~ 255. 0 "
                     "reaches every module."},
        CoreTextCase{"25.3", "25.3"}, CoreTextCase{"COM3", "COM3"}));

void Click(WindowRig& rig, const char* button) {
    auto* b = rig.find<QPushButton>(button);
    // A failed assertion leaves only this helper; the calling test carries on with its next line.
    ASSERT_NE(b, nullptr);
    QTest::mouseClick(b, Qt::LeftButton);
}

TEST_F(English, WindowShowsEnglishCaptionsAndEntries) {
    WindowRig rig;
    EXPECT_TRUE(rig.w().windowTitle().startsWith(QStringLiteral("KV52 Configuration Tool ")));
    EXPECT_EQ(rig.find<QLabel>("Label5")->text(), QStringLiteral("KV52 Configuration Tool"));
    EXPECT_EQ(rig.find<QGroupBox>("Frame1")->title(), QStringLiteral("Port"));
    EXPECT_EQ(rig.find<QPushButton>("cmdClosePort")->text(), QStringLiteral("Close"));
    EXPECT_EQ(rig.find<QPushButton>("Command8")->text(), QStringLiteral("Read"));
    EXPECT_EQ(rig.find<QPushButton>("Command3")->text(), QStringLiteral("Set"));
    auto* enable = rig.find<QComboBox>("CH_EN");
    ASSERT_EQ(enable->count(), 2);
    EXPECT_EQ(enable->itemText(0), QStringLiteral("Off"));
    EXPECT_EQ(enable->itemText(1), QStringLiteral("On"));
    EXPECT_EQ(rig.find<QComboBox>("bt")->itemText(0), QStringLiteral("n/a"));
    EXPECT_EQ(rig.find<QComboBox>("Array_type_CH1")->currentText(), QStringLiteral("Select"));
    // The window writes this line while it is being built, so it shows that the language was in
    // force before the first click.
    EXPECT_EQ(rig.w().monitorText(), "This tool does not support 43000 baud\r\n");
}

TEST_F(English, MessageBoxesAndMonitorLinesAreEnglish) {
    WindowRig rig;
    Click(rig, "Command8");  // no channel chosen
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].text, QStringLiteral("Select a channel first"));

    // With a channel chosen and the port open the same button sends a request, so the number of
    // boxes stays at one and the monitor gets the line.
    rig.find<QComboBox>("CHx")->setCurrentIndex(0);
    Click(rig, "cmdOpenPort");
    Click(rig, "Command8");
    EXPECT_EQ(rig.boxes.size(), 1u);
    EXPECT_TRUE(QString::fromStdString(rig.w().monitorText()).contains(QStringLiteral("Sent: ")));
    EXPECT_FALSE(QString::fromStdString(rig.w().monitorText()).contains(QStringLiteral("发送")));

    // 300 lies above the limit of 255, so the click must end in the range message, whose text is
    // put together from several parts.
    rig.find<QLineEdit>("Slaveaddr")->setText(QStringLiteral("300"));
    Click(rig, "Command20");
    ASSERT_EQ(rig.boxes.size(), 2u);
    EXPECT_EQ(rig.boxes[1].text,
              QStringLiteral("Station (Slaveaddr) is invalid: enter a number in the range 0 ~ "
                             "255. 0 reaches every module."));
}

TEST_F(English, NoPortFoundWarnsInEnglish) {
    // With an empty set of ports the warning comes up during construction, so it is there without
    // a click.
    WindowRig rig(std::set<int>{});
    ASSERT_EQ(rig.boxes.size(), 1u);
    EXPECT_EQ(rig.boxes[0].text, QStringLiteral("No serial port found!"));
    EXPECT_EQ(rig.boxes[0].title, QStringLiteral("Warning"));
}

// What a control needs to show its whole text, against the room the layout gives it.
struct Cut {
    QString control;
    int needed;
    int room;
};

// Returns the controls whose text is wider than their room; an empty result means that everything
// fits. Controls hidden within the window are skipped, since their text is not on show.
std::vector<Cut> CutTexts(frmMain& w) {
    std::vector<Cut> cuts;
    auto check = [&](const QWidget* c, int needed, int room) {
        // A text exactly as wide as its room counts as fitting.
        if (needed > room) cuts.push_back({c->objectName(), needed, room});
    };
    for (const QPushButton* b : w.findChildren<QPushButton*>()) {
        if (!b->isVisibleTo(&w)) continue;
        // The text and the style's margin on each side (the style's size hint also asks for a
        // minimum width that has nothing to do with the text).
        const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
        check(b, b->fontMetrics().horizontalAdvance(b->text()) + 2 * margin, b->width());
    }
    for (const QLabel* l : w.findChildren<QLabel*>()) {
        if (!l->isVisibleTo(&w)) continue;
        check(l, l->fontMetrics().horizontalAdvance(l->text()), l->width());
    }
    for (const QGroupBox* g : w.findChildren<QGroupBox*>()) {
        if (!g->isVisibleTo(&w)) continue;
        // The caption runs from the group's left edge to the first control on its top line
        // (the "set all CH" buttons) or to the group's right edge.
        int right = g->width();
        // Only direct children are looked at, because x() and y() are relative to the parent and
        // those of deeper controls would not be in the group's coordinates.
        for (const QWidget* c : g->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (c->isVisibleTo(&w) && c->y() < g->fontMetrics().height())
                right = std::min(right, c->x());
        // For example, a group 200 px wide with a button at x = 150 on its top line has 150 px of
        // room. A caption of 145 px needs 153 with the 8 added, and is reported.
        check(g, g->fontMetrics().horizontalAdvance(g->title()) + 8, right);
    }
    for (const QComboBox* c : w.findChildren<QComboBox*>()) {
        if (!c->isVisibleTo(&w)) continue;
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = c->isEditable();
        // The style is asked for the edit field alone, so the width taken by the frame and the
        // arrow does not count as room for text.
        const QRect field =
            c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
        // The current text is added to the entries because an editable box can show a text that is
        // not in its list.
        QStringList texts{c->currentText()};
        for (int i = 0; i < c->count(); ++i) texts << c->itemText(i);
        for (const QString& t : texts)
            check(c, c->fontMetrics().horizontalAdvance(t), field.width());
    }
    return cuts;
}

class Layout : public ::testing::TestWithParam<UiLanguage> {
  protected:
    void SetUp() override { ASSERT_TRUE(InstallLanguage(GetParam())); }
    void TearDown() override { RemoveLanguage(); }
    IsolatedSettings isolated;
};

TEST_P(Layout, EveryCaptionAndEntryFitsItsControl) {
    WindowRig rig;
    rig.w().show();
    // Adding a failure for each cut, instead of asserting, lists all the controls that need work
    // in one run.
    for (const Cut& c : CutTexts(rig.w()))
        ADD_FAILURE() << c.control.toStdString() << " needs " << c.needed << " px, has " << c.room;
}

// The buttons at the right end of the title row sit on the title's label: its painted text
// must end before them in every language.
TEST_P(Layout, TheTitleEndsBeforeTheButtonsOfTheTitleRow) {
    WindowRig rig;
    rig.w().show();
    auto* title = rig.w().findChild<QLabel*>(QStringLiteral("Label5"));
    const QRect text =
        title->fontMetrics().boundingRect(title->contentsRect(), Qt::AlignCenter, title->text());
    for (const char* name : {"cmdBus", "cmdOverview"}) {
        const auto* b = rig.w().findChild<QPushButton*>(QString::fromLatin1(name));
        // The rectangle is in the label's own coordinates, so the label's x is added first. With
        // the label at 100 and the text ending at 300, a button at 401 passes and one at 400
        // fails.
        EXPECT_LT(title->x() + text.right(), b->x()) << name << " covers the title";
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, Layout, ::testing::Values(Zh, En),
                         [](const auto& info) { return info.param == En ? "English" : "Chinese"; });

}  // namespace
}  // namespace kv52::test
