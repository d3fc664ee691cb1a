// The automatic search end to end, in real time: the real window offscreen over the POSIX
// serial library, with COM1 a pseudo-terminal that never answers, no ports between, and
// kv52-sim on COM3 (or COM16). Pressing the hidden search button must select the simulator's
// port and rate, and the monitor box must show every trial in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "e2e_window_rig.h"

namespace kv52::test {
namespace {

// A pseudo-terminal whose other end is held open and never answers.
class SilentPty {
public:
    SilentPty() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
        if (const char* name = ::ptsname(m_master)) m_path = name;
    }
    ~SilentPty() {
        if (m_master >= 0) ::close(m_master);
    }
    SilentPty(const SilentPty&) = delete;
    SilentPty& operator=(const SilentPty&) = delete;
    const std::string& path() const { return m_path; }

private:
    int m_master = -1;
    std::string m_path;
};

std::string StartLine(int port, int rate) {
    return "开始检测: COM-" + std::to_string(port) + ", 波特率 = " + std::to_string(rate);
}
std::string EndLine(int port, int rate, bool ok) {
    return "完成检测: COM-" + std::to_string(port) + ", 波特率 = " + std::to_string(rate) + ", " +
           (ok ? "通讯正常" : "通讯超时");
}

const std::vector<int> kRates{300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200};

struct SimAt {
    int port;
    int rate;
};

class E2eScan : public ::testing::TestWithParam<SimAt> {};

TEST_P(E2eScan, SearchFindsTheSimulator) {
    const int simPort = GetParam().port;
    const int rate = GetParam().rate;
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());

    SilentPty silent;
    ASSERT_FALSE(silent.path().empty());
    QTemporaryDir simDir;
    SimProcess sim(simDir.path(), {"--baud", std::to_string(rate), "--seed", "52"});
    ASSERT_FALSE(sim.path().empty()) << "kv52-sim did not start";

    const PortTable table({{1, silent.path()}, {simPort, sim.path()}});
    PosixSerialLib lib(table);
    QtSettingsStore settings(QStringLiteral("kv52-e2e-scan"));
    std::vector<std::string> boxes;
    auto window = std::make_unique<frmMain>();
    window->setMessageBoxHandler([&](const QString& t, MsgIcon, const QString&) { boxes.push_back(t.toStdString()); });
    LoadMainForm(*window, FrmMainServices{lib, settings, &table});
    window->show();
    QCoreApplication::processEvents();

    auto* search = window->findChild<QPushButton*>(QStringLiteral("Command1"));
    ASSERT_NE(search, nullptr);
    EXPECT_FALSE(search->isVisible());
    ASSERT_EQ(window->listCount("ComboPort"), 2);
    const std::string before = window->monitorText();
    search->click();
    EXPECT_FALSE(search->isEnabled());

    // Well over the search's own ~7 s, for a busy machine.
    QElapsedTimer clock;
    clock.start();
    while (!search->isEnabled() && clock.elapsed() < 180000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(search->isEnabled()) << "the search did not end; log so far:\n" << window->monitorText();

    EXPECT_EQ(window->text("ComboPort"), "COM" + std::to_string(simPort));
    EXPECT_EQ(window->text("Combt"), std::to_string(rate));
    EXPECT_TRUE(boxes.empty());

    std::vector<std::string> expected;
    for (int r : kRates) {
        expected.push_back(StartLine(1, r));
        expected.push_back(EndLine(1, r, false));
    }
    for (int absent = 2; absent < simPort; ++absent) {
        expected.push_back(StartLine(absent, 300));
        expected.push_back(EndLine(absent, 300, false));
    }
    for (int r : kRates) {
        expected.push_back(StartLine(simPort, r));
        if (r == rate) break;
        expected.push_back(EndLine(simPort, r, false));
    }
    const std::string log = window->monitorText().substr(before.size());
    auto lines = MonitorLines(log);
    // The reply: a header, then the dump of a valid answer with five registers (the module
    // answers the probe to station 0 under that address).
    ASSERT_GE(lines.size(), expected.size() + 4) << log;
    const std::string dump = lines[expected.size() + 1];
    ASSERT_EQ(dump.rfind("    00 03 0A ", 0), 0u) << dump;
    const Bytes reply = codec::GetByteArrForHexString(dump.substr(4));
    EXPECT_EQ(reply.size(), 15u);
    EXPECT_TRUE(codec::CheckCRC(reply, static_cast<std::int16_t>(reply.size())));
    expected.push_back("收到: ");
    expected.push_back(dump);
    expected.push_back(EndLine(simPort, rate, true));
    expected.push_back("检测完成!");
    EXPECT_EQ(lines, expected);

    window->close();
    window.reset();
}

INSTANTIATE_TEST_SUITE_P(Sim, E2eScan, ::testing::Values(SimAt{3, 19200}, SimAt{3, 115200}, SimAt{16, 1200}),
                         [](const auto& info) {
                             return "COM" + std::to_string(info.param.port) + "_at_" + std::to_string(info.param.rate);
                         });

}  // namespace
}  // namespace kv52::test
