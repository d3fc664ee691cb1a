// The window end to end: kv52-sim on a pseudo-terminal listed as COM3, the port opened from
// the panel, CH3 selected and the live temperature read. The field must show the value the
// simulator sent, and the monitor box the exact frames that crossed the line.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>

#include "e2e_window_rig.h"

namespace kv52::test {
namespace {

// The tenths text of a reply's bytes 3 and 4, as the window shows a temperature.
std::string Tenths(const std::string& dump) {
    const Bytes b = codec::GetByteArrForHexString(dump);
    if (b.size() < 5) return {};
    const int v = static_cast<std::int16_t>((b[3] << 8) | b[4]);
    if (v == -2048) return "错误";
    std::string s = v < 0 ? "-" : "";
    const int a = std::abs(v);
    s += std::to_string(a / 10);
    if (a % 10) s += "." + std::to_string(a % 10);
    return s;
}

struct ReadCase {
    const char* name;
    std::vector<std::string> simArgs;
    const char* station;
    int channel;  // entry of CHx
    const char* expectedFrame;
    bool sensorError;
};

class WindowRead : public ::testing::TestWithParam<ReadCase> {
  protected:
    QTemporaryDir dir;
};

TEST_P(WindowRead, ShowsTheSimulatorsValueAndLogsBothFrames) {
    const ReadCase& c = GetParam();
    SimProcess sim(dir.path(), c.simArgs);
    ASSERT_FALSE(sim.path().empty()) << "kv52-sim did not start";
    LiveWindow live(sim.path());

    auto* ports = live.find<QComboBox>("ComboPort");
    const int com3 = ports->findText("COM3");
    ASSERT_GE(com3, 0);
    EXPECT_EQ(ports->itemData(com3, Qt::ToolTipRole).toString().toStdString(), sim.path());
    ASSERT_TRUE(live.open());

    live.find<QLineEdit>("Slaveaddr")->setText(QString::fromLatin1(c.station));
    live.select("CHx", c.channel);
    live.w().setMonitorText(" ");
    ASSERT_TRUE(live.exchange("Command8"));

    const std::string reply = sim.lastReplyDump();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(live.w().text("CH1"), Tenths(reply));
    if (c.sensorError) {
        EXPECT_EQ(live.w().text("CH1"), "错误");
    }
    const std::vector<std::string> expected{" 发送: ", FrameDump(c.expectedFrame), "接收: ", reply};
    EXPECT_EQ(MonitorLines(live.w().monitorText()), expected);
    EXPECT_TRUE(live.boxes.empty());

    // The value is the channel's own: within the simulator's slow swing of what it holds now.
    if (!c.sensorError) {
        const double shown = std::stod(live.w().text("CH1"));
        const QJsonArray channels = sim.state()["channels"].toArray();
        const double now = channels.at(c.channel)["temperature"].toDouble() / 10.0;
        EXPECT_NEAR(shown, now, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Live, WindowRead,
    ::testing::Values(
        ReadCase{"ch3", {"--seed", "7"}, "1", 2, "01 03 00 2A 00 01", false},
        ReadCase{
            "ch32Station9", {"--seed", "8", "--station", "9"}, "9", 31, "09 03 00 47 00 01", false},
        ReadCase{"sensorError", {"--sensor-error", "5"}, "1", 4, "01 03 00 2C 00 01", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowReadLive, PortStaysClosedAtARateTheLinkLacksAndReadSaysSo) {
    QTemporaryDir dir;
    SimProcess sim(dir.path());
    ASSERT_FALSE(sim.path().empty());
    LiveWindow live(sim.path());
    EXPECT_FALSE(live.open(8));  // 43000
    EXPECT_TRUE(live.w().isEnabled("cmdOpenPort"));
    EXPECT_FALSE(live.w().isEnabled("Combt"));
    live.select("CHx", 0);
    live.click("Command8");
    ASSERT_EQ(live.boxes.size(), 1u);
    EXPECT_EQ(live.boxes[0].text, QStringLiteral("串口未打开!"));
    EXPECT_EQ(live.w().monitorText(), "本软件不支持43000波特率\r\n");
}

}  // namespace
}  // namespace kv52::test
