// The window offscreen with a network line as COM5: KV52_PORTS=5=tcp://127.0.0.1:PORT, socat
// listening there in front of kv52-sim's terminal (both started and stopped by process id).
// The window opens COM5 from the panel, writes a channel's offset, reads it back and reads a
// temperature, exactly as on a local port; the monitor shows the RTU frames. A server that never
// takes the connection leaves the window drawing while it waits, and the open fails. Over
// rfc2217:// (ser2net's telnet(rfc2217) accepter, whose device starts at 9600) the panel's rate
// goes to the far end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QTimer>

#include "e2e_window_rig.h"

namespace kv52::test {
namespace {

// socat serving the terminal over TCP on 127.0.0.1, a connection at a time.
class Socat {
  public:
    Socat(int port, const std::string& device) {
        std::string program = "socat";
        std::string listen =
            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
        // The simulator hears the rate its terminal is set to: 9600, as a serial server's port.
        std::string dev = "FILE:" + device + ",raw,echo=0,b9600";
        // A client that left must not keep reading the terminal while the next one is served:
        // its process ends at once (not after socat's usual half second).
        std::string linger = "-t0.001";
        char* argv[] = {program.data(), linger.data(), listen.data(), dev.data(), nullptr};
        if (posix_spawnp(&m_pid, "socat", nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    }
    ~Socat() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    bool started() const { return m_pid > 0; }

  private:
    pid_t m_pid = -1;
};

// Whether something listens on 127.0.0.1:port, from the system's table of sockets (a test
// connection would take ser2net's one client place for a moment).
bool Listening(int port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return false;
    const QByteArray local =
        QStringLiteral("0100007F:%1").arg(port, 4, 16, QLatin1Char('0')).toUpper().toLatin1();
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 3 && f[1] == local && f[3] == "0A") return true;  // LISTEN
    }
    return false;
}

// ser2net in the foreground with a telnet(rfc2217) accepter on 127.0.0.1 in front of the
// terminal, configured as in the network program tests (its device starts at 9600; a short
// character delay so replies are not held back).
class Ser2netRfc2217 {
  public:
    Ser2netRfc2217(const QString& dir, int port, const std::string& device) {
        const QString config = dir + QStringLiteral("/ser2net.yaml");
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write(QStringLiteral("%YAML 1.1\n---\nconnection: &rfc2217\n"
                               "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                               "  connector: serialdev,%2,9600n81,local\n"
                               "  options:\n    chardelay-min: 500\n    chardelay-max: 3000\n")
                    .arg(port)
                    .arg(QString::fromStdString(device))
                    .toUtf8());
        f.close();
        std::string program = "ser2net", n = "-n", d = "-d", c = "-c";
        std::string path = config.toStdString();
        char* argv[] = {program.data(), n.data(), d.data(), c.data(), path.data(), nullptr};
        if (posix_spawnp(&m_pid, "ser2net", nullptr, nullptr, argv, environ) != 0) m_pid = -1;
    }
    ~Ser2netRfc2217() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    bool started() const { return m_pid > 0; }

  private:
    pid_t m_pid = -1;
};

QString Reg(int address) {
    return QStringLiteral("0x%1")
        .arg(address, 4, 16, QLatin1Char('0'))
        .toUpper()
        .replace(QStringLiteral("0X"), QStringLiteral("0x"));
}

TEST(NetWindow, ReadsAndWritesAModuleThroughATcpPortTableEntry) {
    QTemporaryDir dir;
    SimProcess sim(dir.path(), {"--seed", "13"});
    ASSERT_FALSE(sim.path().empty()) << "kv52-sim did not start";
    const int port = FreePort();
    Socat socat(port, sim.path());
    ASSERT_TRUE(socat.started());
    ASSERT_TRUE(WaitFor([&] { return Accepts(port); }, kReplyWaitMs)) << "socat did not listen";

    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    ::setenv("KV52_PORTS", ("5=" + url).c_str(), 1);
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
    EXPECT_EQ(list->itemData(com5, Qt::ToolTipRole).toString().toStdString(), url);
    list->setCurrentIndex(com5);
    window.findChild<QComboBox*>(QStringLiteral("Combt"))->setCurrentIndex(5);  // 9600
    window.findChild<QPushButton*>(QStringLiteral("cmdOpenPort"))->click();
    MainForm& form = *FormOf(window);
    ASSERT_TRUE(form.oComm() && form.oComm()->PortOpen()) << "COM5 did not open";
    window.findChild<QLineEdit*>(QStringLiteral("Slaveaddr"))->setText(QStringLiteral("1"));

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

    // Write CH1's offset, then read it back over the same line.
    window.findChild<QComboBox*>(QStringLiteral("CHx"))->setCurrentIndex(0);
    window.setText("just1", "-1.5");
    ASSERT_TRUE(press("Command3"))
        << window.monitorText() << "\nsimulator sent: " << sim.lastReplyDump();
    EXPECT_TRUE(
        WaitFor([&] { return sim.state()["registers"].toObject()[Reg(0x01F4)].toInt() == 65521; },
                kReplyWaitMs));
    window.setText("just1", "0");
    ASSERT_TRUE(press("Command2"));
    EXPECT_EQ(window.text("just1"), "-1.5");

    // A temperature: the monitor shows the RTU frames that crossed the network.
    window.findChild<QComboBox*>(QStringLiteral("CHx"))->setCurrentIndex(2);
    window.setMonitorText(" ");
    ASSERT_TRUE(press("Command8"));
    const std::vector<std::string> expected{" 发送: ", FrameDump("01 03 00 2A 00 01"),
                                            "接收: ", sim.lastReplyDump()};
    EXPECT_EQ(MonitorLines(window.monitorText()), expected);
    EXPECT_TRUE(boxes.empty());
    window.close();
}

TEST(NetWindow, ThePanelsRateGoesToTheFarEndOfAnRfc2217PortTableEntry) {
    QTemporaryDir dir;
    SimProcess sim(dir.path(), {"--seed", "13", "--baud", "19200"});
    ASSERT_FALSE(sim.path().empty()) << "kv52-sim did not start";
    const int port = FreePort();
    Ser2netRfc2217 ser2net(dir.path(), port, sim.path());
    ASSERT_TRUE(ser2net.started());
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }, kReplyWaitMs)) << "ser2net did not listen";

    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    ::setenv("KV52_PORTS", ("5=" + url).c_str(), 1);
    const PortTable ports = PortTable::FromEnvironment();
    ::unsetenv("KV52_PORTS");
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
    list->setCurrentIndex(list->findText(QStringLiteral("COM5")));
    auto* rates = window.findChild<QComboBox*>(QStringLiteral("Combt"));
    rates->setCurrentIndex(rates->findText(QStringLiteral("19200")));
    window.findChild<QPushButton*>(QStringLiteral("cmdOpenPort"))->click();
    MainForm& form = *FormOf(window);
    ASSERT_TRUE(form.oComm() && form.oComm()->PortOpen()) << "COM5 did not open";
    EXPECT_EQ(lib->sio_getbaud(5), 19200);
    window.findChild<QLineEdit*>(QStringLiteral("Slaveaddr"))->setText(QStringLiteral("1"));

    // A temperature read: the module, at 19200 behind a server that started at 9600, answers
    // only if the panel's rate reached the far end.
    window.findChild<QComboBox*>(QStringLiteral("CHx"))->setCurrentIndex(2);
    window.setMonitorText(" ");
    window.findChild<QPushButton*>(QStringLiteral("Command8"))->click();
    ASSERT_TRUE(WaitFor([&] { return window.monitorText().find("接收: ") != std::string::npos; },
                        kReplyWaitMs))
        << window.monitorText() << "\nsimulator sent: " << sim.lastReplyDump();
    const std::vector<std::string> expected{" 发送: ", FrameDump("01 03 00 2A 00 01"),
                                            "接收: ", sim.lastReplyDump()};
    EXPECT_EQ(MonitorLines(window.monitorText()), expected);
    EXPECT_TRUE(boxes.empty());
    window.close();
}

// A listening socket whose queue of connections is full: the system drops further
// connection requests, so a connect to it waits until the client gives up.
class FullListener {
  public:
    FullListener() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 0);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);  // takes the one place in the queue
        ::connect(m_filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~FullListener() {
        ::close(m_filler);
        ::close(m_listen);
    }
    int port() const { return m_port; }

  private:
    int m_listen = -1;
    int m_filler = -1;
    int m_port = 0;
};

TEST(NetWindow, AConnectThatHangsLeavesTheWindowDrawingAndTheOpenFails) {
    QTemporaryDir dir;
    FullListener server;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(server.port());
    ::setenv("KV52_PORTS", ("5=" + url).c_str(), 1);
    const PortTable ports = PortTable::FromEnvironment();
    ::unsetenv("KV52_PORTS");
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
    list->setCurrentIndex(list->findText(QStringLiteral("COM5")));

    // The window's timers go on while the panel's open waits for the connection.
    int ticksDuringOpen = 0;
    bool opening = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ticksDuringOpen += opening ? 1 : 0; });
    tick.start(20);
    opening = true;
    window.findChild<QPushButton*>(QStringLiteral("cmdOpenPort"))->click();
    opening = false;
    EXPECT_GE(ticksDuringOpen, 5) << "the window's thread stood still while connecting";
    // As after an open of a missing port: closed, and the open button is there to try again.
    MainForm& form = *FormOf(window);
    EXPECT_FALSE(form.oComm() && form.oComm()->PortOpen());
    EXPECT_TRUE(window.findChild<QPushButton*>(QStringLiteral("cmdOpenPort"))->isEnabled());
    EXPECT_TRUE(boxes.empty());
    window.close();
}

}  // namespace
}  // namespace kv52::test
