// The start-up picture: its countdown, hand-over and close, the click rules, the hover
// colours of the web address and the hand-off to the desktop's default application.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include "app/frm_splash.h"
#include "app/mod_open_file.h"

namespace kv52::test {
namespace {

// Most tests here call the tick handler directly, so they reach a chosen point of the countdown
// without waiting for it. SetUp shows a splash whose callback counts hand-overs in mainShown. The
// helpers then feed it ticks, clicks and activations, and the tests read back mainShown,
// AllowSplashTimer and the pointer. The splash deletes itself through a deferred delete, so a null
// QPointer is the sign that it closed, and the helpers that can close it flush that delete before
// they return.
class SplashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hand-over leaves this global false, so it is set again before each splash is built;
        // otherwise one test's countdown would carry over into the next.
        AllowSplashTimer = true;
        splash = new frmSplash([this] { ++mainShown; });
        splash->show();
    }
    void TearDown() override {
        // In tests where the splash has closed itself the pointer is already null, and deleting
        // null does nothing.
        delete splash.data();
        SetShellOpenHandler({});
    }
    void ticks(int n) {
        // The pointer is tested before each call, so ticks asked for after the splash is gone are
        // dropped instead of reaching a deleted object.
        for (int i = 0; i < n && splash; ++i) splash->Timer1_Timer();
        QApplication::processEvents();  // the deferred delete of a closed splash
        // processEvents leaves out deferred deletes, so they are asked for by type. Without this
        // the pointer would still be set after the closing tick.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void clickPicture() {
        QTest::mouseClick(splash.data(), Qt::LeftButton, {}, QPoint(400, 300));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void activate() {
        // The event is sent straight to the widget, so the result does not depend on a window
        // manager granting the focus.
        QEvent e(QEvent::WindowActivate);
        QCoreApplication::sendEvent(splash.data(), &e);
    }
    QLabel* url() { return splash->findChild<QLabel*>("labURL"); }

    QPointer<frmSplash> splash;
    int mainShown = 0;
};

TEST_F(SplashTest, WindowPanelAndLabels) {
    EXPECT_EQ(splash->size(), QSize(801, 712));
    EXPECT_TRUE(splash->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(splash->windowType(), Qt::SplashScreen);
    auto* panel = splash->findChild<QGroupBox*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->title(), QStringLiteral("版权信息"));
    EXPECT_EQ(panel->width(), splash->width());
    EXPECT_EQ(panel->y(), 641);
    auto* label1 = splash->findChild<QLabel*>("Label1");
    EXPECT_EQ(label1->text(), QStringLiteral("KV52 温度变送模块调试软件 ") +
                                  QStringLiteral(KV52_MAKER_NAME) + QStringLiteral(" V1.0"));
    EXPECT_EQ(url()->text(), QStringLiteral(KV52_MAKER_URL));
    EXPECT_GT(url()->y(), label1->y());
    // With the panel 801 px wide the target is 344.43, so a whole x from 343 to 346 passes.
    EXPECT_NEAR(url()->x(), panel->width() * 0.43, 2);
    for (auto* l : {label1, url()}) {
        EXPECT_DOUBLE_EQ(l->font().pointSizeF(), 9);
        EXPECT_EQ(l->font().families().value(0), QStringLiteral("宋体"));
    }
    EXPECT_EQ(frmSplash::Picture().size(), QSize(800, 641));
    EXPECT_EQ(splash->Timer1()->interval(), 100);
}

TEST_F(SplashTest, ShowsTheMainWindowAtTick15AndClosesAtTick20) {
    EXPECT_TRUE(splash->Timer1()->isActive());
    // Both limits are checked from each side: 14 ticks and then the 15th, 19 ticks and then the
    // 20th.
    ticks(14);
    EXPECT_EQ(mainShown, 0);
    EXPECT_TRUE(AllowSplashTimer);
    ticks(1);
    EXPECT_EQ(mainShown, 1);
    EXPECT_FALSE(AllowSplashTimer);
    ticks(4);
    ASSERT_TRUE(splash);
    EXPECT_TRUE(splash->isVisible());
    ticks(1);
    EXPECT_FALSE(splash);  // closed and deleted
    EXPECT_EQ(mainShown, 1);
}

TEST_F(SplashTest, RealTimerRunsTheCountdown) {
    // 20 ticks of 100 ms: the only test here that waits, and it waits for the event itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return splash.isNull(); }, 30000));
    EXPECT_EQ(mainShown, 1);
}

TEST_F(SplashTest, ClickOnThePictureBeforeTick15EndsWithoutTheMainWindow) {
    ticks(10);
    clickPicture();
    EXPECT_FALSE(splash);
    EXPECT_EQ(mainShown, 0);
}

TEST_F(SplashTest, ClickOnThePictureAfterTheHandOverClosesOnlyTheSplash) {
    // Tick 16 lies after the hand-over and before the close at 20, so it is the click that ends
    // the splash.
    ticks(16);
    clickPicture();
    EXPECT_FALSE(splash);
    EXPECT_EQ(mainShown, 1);
}

TEST_F(SplashTest, ClickOnThePanelDoesNotClose) {
    // The panel begins at y = 641, so y = 700 falls on it, while the y = 300 of clickPicture falls
    // on the picture.
    QTest::mouseClick(splash.data(), Qt::LeftButton, {}, QPoint(20, 700));
    EXPECT_TRUE(splash);
}

TEST_F(SplashTest, ActivationAfterTheHandOverStopsTheCountdown) {
    ticks(15);
    activate();
    EXPECT_FALSE(splash->Timer1()->isActive());
    // It stays until its picture is clicked: no timer of its own is left counting, and the
    // events already due do not close it.
    for (const QTimer* t : splash->findChildren<QTimer*>()) EXPECT_FALSE(t->isActive());
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(splash);
    clickPicture();
    EXPECT_FALSE(splash);
}

TEST_F(SplashTest, ActivationBeforeTheHandOverKeepsCounting) {
    ticks(3);
    activate();
    EXPECT_TRUE(splash->Timer1()->isActive());
    EXPECT_EQ(splash->SplashTicks(), 3);
}

TEST_F(SplashTest, WebAddressTurnsBlueUnderTheMouseAndBlackOverThePanel) {
    const QColor before = url()->palette().color(QPalette::WindowText);
    auto move = [](QWidget* target) {
        QMouseEvent e(QEvent::MouseMove, QPointF(2, 2), target->mapToGlobal(QPointF(2, 2)),
                      Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &e);
    };
    EXPECT_EQ(before, QApplication::palette(url()).color(QPalette::WindowText));
    move(url());
    EXPECT_EQ(url()->palette().color(QPalette::WindowText), QColor(Qt::blue));
    move(splash->findChild<QGroupBox*>());
    EXPECT_EQ(url()->palette().color(QPalette::WindowText), QColor(Qt::black));
}

TEST_F(SplashTest, ClickOnTheWebAddressHandsItToTheShellWithoutActivating) {
    // The start values differ from what the handler should deliver, so an empty dir proves that it
    // was called.
    QString target, dir = QStringLiteral("unset");
    int mode = -1;
    SetShellOpenHandler([&](const QString& t, const QString& d, int m) {
        target = t;
        dir = d;
        mode = m;
    });
    QTest::mouseClick(url(), Qt::LeftButton);
    EXPECT_EQ(target, QStringLiteral(KV52_MAKER_URL));
    EXPECT_TRUE(dir.isEmpty());
    EXPECT_EQ(mode, 4);
    EXPECT_TRUE(splash);  // the splash itself is not closed by this click
}

}  // namespace
}  // namespace kv52::test
