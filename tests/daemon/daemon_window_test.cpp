// The window offscreen as a Modbus TCP master of kv52d while kv52d polls the line: kv52-sim on
// a pseudo-terminal is kv52d's line, the window's COM5 is KV52_PORTS=5=modbus-tcp://127.0.0.1:P
// and its station field holds the module's unit id (not its station). Both helper programs are
// started and stopped by process id; the test waits on frames in the simulator's traffic log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <fstream>

#include "e2e_window_rig.h"

namespace kv52::test {
namespace {

// kv52d with the given configuration file, stopped by its process id (SIGTERM, then waited
// for: it exits 0 after the transaction on the wire).
class Daemon {
  public:
    explicit Daemon(const std::string& config) {
        std::string program = KV52D_PATH;
        std::string option = "--config";
        std::string path = config;
        char* argv[] = {program.data(), option.data(), path.data(), nullptr};
        if (posix_spawn(&m_pid, KV52D_PATH, nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    bool started() const { return m_pid > 0; }
    int stop() {
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

  private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// How many times the traffic log holds `frame` as a request the simulator received.
int Received(const QString& trafficLog, const std::string& frame) {
    QFile f(trafficLog);
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = f.readAll();
    const QByteArray needle = QByteArray::fromStdString(" RX " + frame);
    int n = 0;
    for (qsizetype at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1)) ++n;
    return n;
}

TEST(DaemonWindow, ReadsAModuleByItsUnitIdWhileKv52dPolls) {
    QTemporaryDir dir;
    SimProcess sim(dir.path(), {"--station", "3", "--seed", "13"});
    ASSERT_FALSE(sim.path().empty()) << "kv52-sim did not start";
    const int port = FreePort();
    const std::string config = (dir.path() + "/kv52d.toml").toStdString();
    {
        std::ofstream f(config);
        f << "name = \"window\"\n"
          << "[modbus_tcp]\nlisten = \"127.0.0.1:" << port << "\"\n"
          << "[poll]\ntemperatures = 0.1\n"
          << "[[line]]\nport = \"" << sim.path() << "\"\ntimeout_ms = 1000\n"
          << "[[line.module]]\nstation = 3\nname = \"boiler\"\nunit = 7\n";
    }
    Daemon daemon(config);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(WaitFor([&] { return Accepts(port); }, kReplyWaitMs)) << "kv52d did not listen";
    const QString traffic = dir.path() + "/traffic.log";
    // kv52d's poll of the 32 temperatures of station 3.
    const std::string poll = "03 03 00 28 00 20";
    ASSERT_TRUE(WaitFor([&] { return Received(traffic, poll) > 0; }, kReplyWaitMs));

    ::setenv("KV52_PORTS", ("5=modbus-tcp://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    std::string error;
    const PortTable ports = PortTable::FromEnvironment(&error);
    ::unsetenv("KV52_PORTS");
    ASSERT_TRUE(error.empty()) << error;
    const auto lib = MakeWindowSerialLib(ports);

    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    QtSettingsStore settings(QStringLiteral("kv52"));
    frmMain window;
    std::vector<QString> boxes;
    window.setMessageBoxHandler(
        [&](const QString& t, MsgIcon, const QString&) { boxes.push_back(t); });
    LoadMainForm(window, FrmMainServices{*lib, settings, &ports});
    window.show();

    auto* list = window.findChild<QComboBox*>(QStringLiteral("ComboPort"));
    const int com5 = list->findText(QStringLiteral("COM5"));
    ASSERT_GE(com5, 0) << "COM5 is not listed";
    list->setCurrentIndex(com5);
    window.findChild<QComboBox*>(QStringLiteral("Combt"))->setCurrentIndex(5);  // 9600
    window.findChild<QPushButton*>(QStringLiteral("cmdOpenPort"))->click();
    MainForm& form = *FormOf(window);
    ASSERT_TRUE(form.oComm() && form.oComm()->PortOpen()) << "COM5 did not open";
    // The station field holds the unit id kv52d gives the module.
    window.findChild<QLineEdit*>(QStringLiteral("Slaveaddr"))->setText(QStringLiteral("7"));

    const auto received = [&] {
        const std::string m = window.monitorText();
        int n = 0;
        for (auto at = m.find("接收: "); at != std::string::npos; at = m.find("接收: ", at + 1))
            ++n;
        return n;
    };
    const auto press = [&](const char* name) {
        const int before = received();
        window.findChild<QPushButton*>(QString::fromLatin1(name))->click();
        return WaitFor([&] { return received() > before; }, kReplyWaitMs);
    };

    // CH3's temperature: the window's frame goes out with unit 7, kv52d asks station 3, and
    // the window gets the reply as from unit 7, with a reading in the field.
    const int pollsBefore = Received(traffic, poll);
    window.findChild<QComboBox*>(QStringLiteral("CHx"))->setCurrentIndex(2);
    window.setMonitorText(" ");
    ASSERT_TRUE(press("Command8")) << window.monitorText();
    const std::vector<std::string> lines = MonitorLines(window.monitorText());
    ASSERT_EQ(lines.size(), 4u) << window.monitorText();
    EXPECT_EQ(lines[1], FrameDump("07 03 00 2A 00 01"));
    EXPECT_EQ(lines[3].rfind("07 03 02 ", 0), 0u) << lines[3];
    EXPECT_GE(Received(traffic, "03 03 00 2A 00 01"), 1);
    bool number = false;
    QString::fromStdString(window.text("CH1")).toDouble(&number);
    EXPECT_TRUE(number) << window.text("CH1");

    // CH3's offset, read the same way.
    window.setText("just1", "9");
    ASSERT_TRUE(press("Command2"));
    EXPECT_EQ(window.text("just1"), "0");
    EXPECT_TRUE(boxes.empty());

    // kv52d polled on between and after the window's requests.
    EXPECT_TRUE(WaitFor([&] { return Received(traffic, poll) >= pollsBefore + 3; }, kReplyWaitMs));
    window.close();
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
}  // namespace kv52::test
