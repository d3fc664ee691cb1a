// The seams over Qt: timer subscribers and restarts, the wrapping tick counter and the settings
// store's file, section and keys.
#include "app/qt_platform.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <vector>

#include "window_rig.h"

namespace kv52::test {
namespace {

TEST(QtTimerTest, SubscribersTickInOrderAndMayLeaveInsideATick) {
    QObject owner;
    QtTimer t(&owner, "Timer1");
    std::vector<int> seen;
    int third = 0;
    t.subscribe([&] { seen.push_back(1); });
    t.subscribe([&] {
        seen.push_back(2);
        t.unsubscribe(third);  // the next subscriber is not called any more
        t.setEnabled(false);
    });
    third = t.subscribe([&] { seen.push_back(3); });
    t.setInterval(5);
    t.setEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty(); }, 5000));
    QTest::qWait(50);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_FALSE(t.enabled());
    EXPECT_EQ(owner.findChild<QTimer*>("Timer1"), t.qtimer());
}

TEST(QtTimerTest, EnablingAnEnabledTimerKeepsItsCountAndANewIntervalRestartsIt) {
    QObject owner;
    QtTimer t(&owner, "timerPCComm");
    // Long enough that it never fires here, however busy the machine.
    t.setInterval(100000);
    t.setEnabled(true);
    const int before = t.qtimer()->remainingTime();
    QTest::qWait(120);
    t.setEnabled(true);
    EXPECT_LT(t.qtimer()->remainingTime(), before - 50);
    t.setInterval(100000);
    EXPECT_GT(t.qtimer()->remainingTime(), 99900);
    EXPECT_EQ(t.interval(), 100000);
}

TEST(QtTimerTest, OutlivesTheOwnerThatDeletedItsQTimer) {
    auto owner = std::make_unique<QObject>();
    QtTimer t(owner.get(), "Timer1");
    owner.reset();
    t.setEnabled(true);
    t.setInterval(10);
    EXPECT_FALSE(t.enabled());
}

// The window's transactions wait fractions of a millisecond near the moment an answer can come.
TEST(QtTimerTest, KeepsIntervalsFinerThanAMillisecondAndGoesBackToWholeOnes) {
    QObject owner;
    QtTimer t(&owner, "engine");
    ASSERT_TRUE(t.finerThanMs());
    int ticks = 0;
    t.subscribe([&] { ++ticks; });
    QElapsedTimer clock;
    t.setIntervalUs(700);
    EXPECT_FALSE(t.enabled());
    clock.start();
    t.setEnabled(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 5; }, 5000));
    // Never early: five ticks of 0.7 ms, where a millisecond timer would not have ticked
    // five times in less than 5 ms.
    EXPECT_GE(clock.nsecsElapsed(), 5 * 700'000);
    EXPECT_EQ(t.interval(), 1);
    EXPECT_TRUE(t.enabled());
    EXPECT_FALSE(t.qtimer()->isActive());

    // Whole milliseconds again: the QTimer runs, the fine clock no more.
    t.setInterval(100000);
    EXPECT_TRUE(t.qtimer()->isActive());
    EXPECT_TRUE(t.enabled());
    const int before = ticks;
    QTest::qWait(20);
    EXPECT_EQ(ticks, before);
    t.setEnabled(false);
    EXPECT_FALSE(t.enabled());

    // Off stays off at a fine interval, and a new one restarts its count.
    t.setIntervalUs(300);
    QTest::qWait(10);
    EXPECT_EQ(ticks, before);
    EXPECT_FALSE(t.enabled());
}

TEST(QtTimerTest, AFineIntervalDoesNotRunOnceTheOwnerIsGone) {
    auto owner = std::make_unique<QObject>();
    QtTimer t(owner.get(), "engine");
    owner.reset();
    t.setIntervalUs(500);
    t.setEnabled(true);
    EXPECT_FALSE(t.enabled());
}

TEST(QtTickCounterTest, WrapsAt32Bits) {
    QtTickCounter ticks(0xFFFFFFF0u);
    QTest::qWait(40);
    const std::uint32_t now = ticks.GetTickCount();
    EXPECT_LT(now, 0x1000u);  // past the wrap
    EXPECT_GE(static_cast<std::uint32_t>(now - 0xFFFFFFF0u), 40u);
}

TEST(QtSettingsStoreTest, ValuesLiveUnderTheApplicationNameInSectionConfig) {
    IsolatedSettings isolated;
    {
        QtSettingsStore store("kv52");
        EXPECT_EQ(store.value("Config", "ComPort", "0"), "0");
        store.setValue("Config", "ComPort", "2");
        store.setValue("Config", "Baudrate", "5");
        EXPECT_TRUE(store.fileName().endsWith("kv52/kv52.conf"));
    }
    QtSettingsStore again("kv52");
    EXPECT_EQ(again.value("Config", "ComPort", "0"), "2");
    EXPECT_EQ(again.value("Config", "Baudrate", "0"), "5");
    QFile f(again.fileName());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("[Config]\nBaudrate=5\nComPort=2\n"));
}

TEST(QtSettingsStoreTest, AnUnreadableFileGivesTheDefaultsAndSaysSo) {
    IsolatedSettings isolated;
    QString path;
    {
        QtSettingsStore probe("kv52-unreadable");
        path = probe.fileName();
    }
    QFile::remove(path);
    ASSERT_TRUE(QDir().mkpath(path)) << "a folder where the file should be";
    ::testing::internal::CaptureStderr();
    QtSettingsStore store("kv52-unreadable");
    EXPECT_EQ(store.value("Config", "ComPort", "0"), "0");
    store.setValue("Config", "ComPort", "3");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot be read (no access); the defaults are used"), std::string::npos)
        << err;
    EXPECT_NE(err.find("the settings cannot be saved"), std::string::npos) << err;
}

}  // namespace
}  // namespace kv52::test
