// The automatic search end to end, in real time: the real window offscreen over the POSIX
// serial library, with COM1 a pseudo-terminal that never answers, no ports between, and
// kv52-sim on COM3 (or COM16). Pressing the hidden search button must select the simulator's
// port and rate, and the monitor box must show every trial in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "app/frm_main_logic.h"
#include "app/qt_platform.h"
#include "autodetect/detection.h"
#include "codec/codec.h"
#include "serial/port_table.h"
#include "serial/sio_posix.h"

extern char** environ;

namespace kv52::test {
namespace {

// A kv52-sim process on its own pseudo-terminal, stopped by its process id.
class SimProcess {
public:
    explicit SimProcess(long baud) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string rate = std::to_string(baud);
        std::vector<std::string> args{KV52_SIM_PATH, "--baud", rate, "--seed", "52"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, KV52_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
        if (m_pid > 0) m_path = readLine(30000);
    }
    ~SimProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) ::close(m_out);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The terminal to open as the serial port; empty when the simulator did not start.
    const std::string& path() const { return m_path; }

private:
    std::string readLine(int timeoutMs) {
        std::string line;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char c = 0;
            const ssize_t n = ::read(m_out, &c, 1);
            if (n <= 0) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_path;
};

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

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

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
    SimProcess sim(rate);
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
    auto lines = Lines(log);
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

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
