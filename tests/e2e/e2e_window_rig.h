// The real window offscreen against a kv52-sim process on a pseudo-terminal: the simulator is
// started and stopped by its process id, the window uses the POSIX serial library with the
// simulator's terminal as COM3, its settings live in a directory of the test's own and its
// message boxes are recorded instead of shown.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "app/frm_main_logic.h"
#include "app/qt_platform.h"
#include "codec/codec.h"
#include "mainform/main_form.h"
#include "serial/port_table.h"
#include "serial/sio_posix.h"

extern char** environ;

namespace kv52::test {

// Generous limits: the machine running the tests may be busy.
inline constexpr int kReplyWaitMs = 15000;

// A TCP port on 127.0.0.1 free a moment ago, for a server a test starts.
inline int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// True once a server accepts connections on 127.0.0.1:port.
inline bool Accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Runs the window's events until pred() holds or timeoutMs have passed; true when it held.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return true;
}
// Runs the event loop as the application does (no sleeps between events, unlike WaitFor)
// until `done` holds, looked at every 20 ms; false after `ms`. For benchmarks, whose figures
// must not include the tests' pauses.
template <typename Pred>
bool RunEventLoopUntil(Pred done, int ms) {
    QEventLoop loop;
    QTimer check;
    QElapsedTimer clock;
    clock.start();
    bool held = false;
    QObject::connect(&check, &QTimer::timeout, [&] {
        held = done();
        if (held || clock.elapsed() > ms) loop.quit();
    });
    check.start(20);
    loop.exec();
    return held;
}
inline constexpr int kWindowComPort = 3;

// A kv52-sim process, started with `args` and stopped by its process id. With a directory it
// also keeps its state file and traffic log there.
class SimProcess {
  public:
    explicit SimProcess(std::vector<std::string> args) { start(std::move(args)); }
    SimProcess(const QString& dir, std::vector<std::string> extra)
        : m_state((dir + "/state.json").toStdString()),
          m_traffic((dir + "/traffic.log").toStdString()) {
        std::vector<std::string> args{"--state", m_state, "--traffic", m_traffic};
        args.insert(args.end(), extra.begin(), extra.end());
        start(std::move(args));
    }
    explicit SimProcess(const QString& dir) : SimProcess(dir, {}) {}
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

    // The state file as JSON (empty object while it cannot be read).
    QJsonObject state() const {
        QFile f(QString::fromStdString(m_state));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // The bytes of the simulator's last reply, as its traffic log dumps them.
    std::string lastReplyDump() const {
        QFile f(QString::fromStdString(m_traffic));
        if (!f.open(QIODevice::ReadOnly)) return {};
        std::string last;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const int at = line.indexOf(" TX ");
            if (at >= 0) last = line.mid(at + 4).trimmed().toStdString();
        }
        return last;
    }

  private:
    void start(std::vector<std::string> args) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        args.insert(args.begin(), KV52_SIM_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, KV52_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
        if (m_pid > 0) m_path = readLine(30000);
    }

    std::string readLine(int timeoutMs) {
        std::string line;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char c = 0;
            if (::read(m_out, &c, 1) <= 0) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    std::string m_state;
    std::string m_traffic;
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_path;
};

struct RecordedBox {
    QString text;
    MsgIcon icon;
    QString title;
};

class LiveWindow {
  public:
    explicit LiveWindow(const std::string& simPath)
        : m_ports({{kWindowComPort, simPath}}), m_lib(m_ports) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
        m_settings = std::make_unique<QtSettingsStore>(QStringLiteral("kv52"));
        window = std::make_unique<frmMain>();
        window->setMessageBoxHandler([this](const QString& t, MsgIcon i, const QString& title) {
            boxes.push_back({t, i, title});
        });
        LoadMainForm(*window, FrmMainServices{m_lib, *m_settings, &m_ports});
        window->show();
    }
    ~LiveWindow() {
        if (window) window->close();
    }

    frmMain& w() { return *window; }
    MainForm& form() { return *FormOf(*window); }

    template <typename T = QWidget>
    T* find(const char* name) {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    // A press of the button, also of one the layout hides (which a user cannot reach).
    void click(const char* name) {
        if (auto* b = find<QPushButton>(name)) b->click();
    }
    void select(const char* list, int index) { find<QComboBox>(list)->setCurrentIndex(index); }

    // Opens COM3 at the rate of Combt's entry `rateIndex` (5: 9600).
    bool open(int rateIndex = 5) {
        const int com = find<QComboBox>("ComboPort")->findText("COM3");
        select("ComboPort", com);
        select("Combt", rateIndex);
        click("cmdOpenPort");
        return form().oComm() && form().oComm()->PortOpen();
    }

    int receivedCount() const {
        const std::string m = window->monitorText();
        int n = 0;
        for (auto at = m.find("接收: "); at != std::string::npos; at = m.find("接收: ", at + 1))
            ++n;
        return n;
    }
    // Presses a button and waits until its reply has been handled and logged.
    bool exchange(const char* button) {
        const int before = receivedCount();
        click(button);
        return WaitFor([&] { return receivedCount() > before; }, kReplyWaitMs);
    }

    std::unique_ptr<frmMain> window;
    std::vector<RecordedBox> boxes;

  private:
    QTemporaryDir m_settingsDir;
    PortTable m_ports;
    PosixSerialLib m_lib;
    std::unique_ptr<QtSettingsStore> m_settings;
};

// The monitor box as lines.
inline std::vector<std::string> MonitorLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < text.size()) out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// The frame a command text becomes on the line, as a dump.
inline std::string FrameDump(const char* commandText) {
    return codec::GetHEXString(codec::FrameCommandText(commandText));
}

}  // namespace kv52::test
