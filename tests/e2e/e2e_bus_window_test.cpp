// The bus window end to end: kv52-sim with several modules on one pseudo-terminal as COM3, the
// port opened from the main window's panel, "总线" pressed, and the scan, its stop, the hand-over
// of a found module to the main window and the overview, and a port closed under the scan,
// all against the simulator in real time.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableWidget>

#include "app/frm_bus.h"
#include "app/frm_overview.h"
#include "app/translation.h"
#include "e2e_window_rig.h"
#include "serial/sio_system.h"

namespace kv52::test {
namespace {

constexpr int kScanWaitMs = 120000;

class BusWindow : public ::testing::Test {
  protected:
    void start(std::vector<std::string> simArgs) {
        sim = std::make_unique<SimProcess>(dir.path(), std::move(simArgs));
        ASSERT_FALSE(sim->path().empty()) << "kv52-sim did not start";
        live = std::make_unique<LiveWindow>(sim->path());
        ASSERT_TRUE(live->open());
        live->click("cmdBus");
        bw = BusOf(live->w());
        ASSERT_NE(bw, nullptr);
        bw->setMessageBoxHandler([this](const QString& t) { boxes.push_back(t); });
        bw->setQuestionHandler([this](const QString& t) {
            questions.push_back(t);
            return consent;
        });
    }
    template <typename T = QWidget>
    T* find(const char* name) {
        return bw->findChild<T*>(QString::fromLatin1(name));
    }
    void press(const char* name) { find<QPushButton>(name)->click(); }
    QString message() { return find<QLabel>("lblMessage")->text(); }
    QTableWidget* table() { return find<QTableWidget>("tblFound"); }
    // Stations first..last at the ticked rates only.
    void plan(int first, int last, std::initializer_list<long> rates) {
        find<QSpinBox>("spnFirst")->setValue(first);
        find<QSpinBox>("spnLast")->setValue(last);
        for (QCheckBox* c : bw->findChildren<QCheckBox*>()) {
            const long r = c->text().toLong();
            c->setChecked(std::find(rates.begin(), rates.end(), r) != rates.end());
        }
    }
    bool scanEnded() {
        return WaitFor([&] { return find<QPushButton>("cmdScan")->isEnabled(); }, kScanWaitMs);
    }
    // "station@rate" or "station@rate 冲突" for each row, as the table shows them.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (int r = 0; r < table()->rowCount(); ++r) {
            std::string s = table()->item(r, 0)->text().toStdString() + "@" +
                            table()->item(r, 1)->text().toStdString();
            if (table()->item(r, 6)->text() == QStringLiteral("冲突")) s += " 冲突";
            out.push_back(s);
        }
        return out;
    }
    int rowOf(int station) {
        for (int r = 0; r < table()->rowCount(); ++r)
            if (table()->item(r, 0)->text().toInt() == station) return r;
        return -1;
    }
    // The main window reads CH1 of `station` and gets an answer: the port runs at its line.
    bool mainReads(int station) {
        live->w().setText("Slaveaddr", std::to_string(station));
        live->select("CHx", 0);
        return live->exchange("Command8");
    }

    QTemporaryDir dir;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<LiveWindow> live;
    frmBus* bw = nullptr;
    std::vector<QString> boxes;
    std::vector<QString> questions;
    bool consent = false;
};

TEST_F(BusWindow, AScanFindsModulesAtTwoRatesAndACollisionAndSetsTheLineBack) {
    start({"--module", "station=3,seed=1", "--module", "station=47,baud=19200,seed=2", "--module",
           "station=9,seed=3", "--module", "station=9,seed=4"});
    EXPECT_FALSE(bw->windowTitle().isEmpty());
    plan(1, 60, {9600, 19200, 38400});
    press("cmdScan");
    EXPECT_FALSE(find<QPushButton>("cmdScan")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("cmdStop")->isEnabled());
    ASSERT_TRUE(scanEnded()) << message().toStdString();
    EXPECT_EQ(rows(), (std::vector<std::string>{"3@9600", "9@9600 冲突", "47@19200"}));
    const int collision = rowOf(9);
    ASSERT_GE(collision, 0);
    QTableWidgetItem* state = table()->item(collision, 6);
    EXPECT_NE(state->background().color(), table()->item(rowOf(3), 6)->background().color());
    EXPECT_TRUE(state->toolTip().contains(QStringLiteral("两个模块")));
    EXPECT_FALSE(table()->item(rowOf(3), 4)->text().isEmpty()) << "the ID";
    EXPECT_TRUE(message().contains(QStringLiteral("扫描完成"))) << message().toStdString();
    EXPECT_TRUE(message().contains(QStringLiteral("9600 8N1"))) << "the line is back";
    EXPECT_TRUE(boxes.empty());
    // The main window works again, at the rate its panel opened the port at.
    EXPECT_FALSE(MainHeldBack(live->w()));
    EXPECT_TRUE(mainReads(3));
}

TEST_F(BusWindow, StopInTheMiddleKeepsWhatWasFoundAndTheMainWindowWaitsMeanwhile) {
    start({"--module", "station=3,seed=1", "--module", "station=200,seed=2"});
    plan(1, 247, {9600});
    press("cmdScan");
    ASSERT_TRUE(WaitFor([&] { return table()->rowCount() == 1; }, kScanWaitMs));
    // While the bus window works the main window's commands send nothing.
    EXPECT_TRUE(MainHeldBack(live->w()));
    const std::string monitor = live->w().monitorText();
    live->w().setText("Slaveaddr", "3");
    live->click("Command8");
    EXPECT_EQ(live->w().monitorText(), monitor);
    // And the overview says why it waits.
    frmOverview* ov = ShowOverview(live->w());
    ASSERT_NE(ov, nullptr);
    std::vector<QString> ovBoxes;
    ov->setMessageBoxHandler([&](const QString& t) { ovBoxes.push_back(t); });
    ov->findChild<QPushButton*>("cmdReadAll")->click();
    EXPECT_TRUE(ov->findChild<QLabel*>("lblMessage")->text().contains(QStringLiteral("总线窗口")));
    ov->close();

    press("cmdStop");
    ASSERT_TRUE(scanEnded());
    EXPECT_TRUE(message().contains(QStringLiteral("扫描已停止"))) << message().toStdString();
    EXPECT_EQ(rows(), (std::vector<std::string>{"3@9600"}));
    EXPECT_FALSE(MainHeldBack(live->w()));
    EXPECT_TRUE(mainReads(3));
}

TEST_F(BusWindow, AFoundModuleGoesToTheMainWindowAndTheOverviewWithConsentForItsRate) {
    start({"--module", "station=3,seed=1", "--module", "station=47,baud=19200,seed=2"});
    plan(1, 50, {9600, 19200});
    press("cmdScan");
    ASSERT_TRUE(scanEnded());
    ASSERT_EQ(rows(), (std::vector<std::string>{"3@9600", "47@19200"}));

    // Nothing selected: a message, nothing done.
    press("cmdMakeCurrent");
    ASSERT_EQ(boxes.size(), 1u);

    // Another rate than the port's: asked, and refused, nothing changes.
    bw->selectRow(rowOf(47));
    consent = false;
    const std::string before = live->w().text("Slaveaddr");
    press("cmdMakeCurrent");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(questions[0].contains(QStringLiteral("19200")));
    EXPECT_EQ(live->w().text("Slaveaddr"), before);
    EXPECT_EQ(live->w().text("Combt"), "9600");

    // With consent the port panel reopens the port at the module's rate.
    consent = true;
    press("cmdMakeCurrent");
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_EQ(live->w().text("Slaveaddr"), "47");
    EXPECT_EQ(live->w().text("Combt"), "19200");
    ASSERT_TRUE(live->form().oComm()->PortOpen());
    EXPECT_TRUE(mainReads(47)) << "station 47 answers at 19200";

    // "全部通道" on the module at 9600: back to 9600, the overview on station 3.
    bw->selectRow(rowOf(3));
    press("cmdOverviewOf");
    EXPECT_EQ(questions.size(), 3u);
    frmOverview* ov = OverviewOf(live->w());
    ASSERT_NE(ov, nullptr);
    EXPECT_EQ(ov->findChild<QLineEdit*>("txtStation")->text(), "3");
    EXPECT_EQ(live->w().text("Combt"), "9600");
    EXPECT_TRUE(mainReads(3));
}

TEST_F(BusWindow, ThePortClosedDuringAScanEndsItAndAClosedPortSendsNothing) {
    start({"--module", "station=3,seed=1", "--module", "station=200,seed=2"});
    plan(1, 247, {9600});
    press("cmdScan");
    ASSERT_TRUE(WaitFor([&] { return table()->rowCount() == 1; }, kScanWaitMs));
    live->click("cmdClosePort");
    ASSERT_TRUE(scanEnded());
    EXPECT_TRUE(message().contains(QStringLiteral("串口出错或已关闭"))) << message().toStdString();
    EXPECT_FALSE(MainHeldBack(live->w()));
    press("cmdScan");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], QStringLiteral("串口未打开!"));
    EXPECT_TRUE(find<QPushButton>("cmdScan")->isEnabled());
}

TEST_F(BusWindow, ClosingTheWindowInTheMiddleOfAScanHandsTheLineBackAtItsRate) {
    start({"--module", "station=3,seed=1", "--module", "station=47,baud=19200,seed=2"});
    plan(1, 247, {19200});
    press("cmdScan");
    ASSERT_TRUE(WaitFor([&] { return table()->rowCount() == 1; }, kScanWaitMs));
    EXPECT_TRUE(MainHeldBack(live->w()));
    bw->close();
    ASSERT_TRUE(WaitFor([&] { return BusOf(live->w()) == nullptr; }, kReplyWaitMs));
    EXPECT_FALSE(MainHeldBack(live->w()));
    EXPECT_TRUE(mainReads(3)) << "the port is back at 9600";
}

TEST_F(BusWindow, AModuleSwitchedOffAtStartIsFoundOnceSwitchedOn) {
    const QString pipe = dir.path() + "/power";
    start({"--module", "station=3,seed=1", "--module", "station=1,power=off,seed=2", "--control",
           pipe.toStdString()});
    plan(1, 5, {9600});
    press("cmdScan");
    ASSERT_TRUE(scanEnded());
    EXPECT_EQ(rows(), (std::vector<std::string>{"3@9600"}));
    {
        QFile control(pipe);
        ASSERT_TRUE(control.open(QIODevice::WriteOnly));
        control.write("power-on 2\n");
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            QFile log(dir.path() + "/traffic.log");
            return log.open(QIODevice::ReadOnly) && log.readAll().contains("module 2 on");
        },
        kReplyWaitMs));
    press("cmdScan");
    ASSERT_TRUE(scanEnded());
    EXPECT_EQ(rows(), (std::vector<std::string>{"1@9600", "3@9600"}));
}

// kv52ctl run on the simulator's terminal; its exit code (-1 when it did not run) and output.
struct CtlRun {
    int code = -1;
    QString out;
};
CtlRun Kv52ctl(const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(KV52CTL_PATH), args);
    if (!p.waitForFinished(kScanWaitMs) || p.exitStatus() != QProcess::NormalExit) return {};
    return {p.exitCode(), QString::fromUtf8(p.readAll())};
}

QJsonObject Json(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

TEST_F(BusWindow, SaveProfileWritesWhatKv52ctlSaveWritesForAModuleAtAnotherRate) {
    start({"--module", "station=3,seed=1", "--module", "station=47,baud=19200,seed=2"});
    plan(1, 50, {9600, 19200});
    press("cmdScan");
    ASSERT_TRUE(scanEnded());
    ASSERT_EQ(rows(), (std::vector<std::string>{"3@9600", "47@19200"}));
    // The button stands beside the module's other actions and a screen reader names it.
    auto* save = find<QPushButton>("cmdSaveProfile");
    ASSERT_NE(save, nullptr);
    EXPECT_FALSE(save->accessibleName().isEmpty());
    EXPECT_FALSE(save->toolTip().isEmpty());

    const QString path = dir.path() + "/m47.json";
    bw->selectRow(rowOf(47));
    ASSERT_TRUE(bw->saveProfile(path));
    // The main window waits while the module is read, and no question was asked: the bus
    // switches the line itself, as the scan does.
    EXPECT_TRUE(MainHeldBack(live->w()));
    ASSERT_TRUE(scanEnded()) << message().toStdString();
    EXPECT_TRUE(message().contains(QStringLiteral("m47.json"))) << message().toStdString();
    EXPECT_TRUE(message().contains(QStringLiteral("9600 8N1"))) << "the line is back";
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(MainHeldBack(live->w()));
    EXPECT_EQ(live->w().text("Combt"), "9600");
    EXPECT_TRUE(mainReads(3)) << "the port is back at 9600";

    // kv52ctl, given the port, finds no difference and saves the same settings.
    live->click("cmdClosePort");
    const QString port = QString::fromStdString(sim->path());
    const QStringList at{"--port", port, "--station", "47", "--baud", "19200"};
    const CtlRun diff = Kv52ctl(at + QStringList{"diff", path});
    EXPECT_EQ(diff.code, 0) << diff.out.toStdString();
    const QString theirs = dir.path() + "/kv52ctl.json";
    const CtlRun saved = Kv52ctl(at + QStringList{"save", theirs});
    ASSERT_EQ(saved.code, 0) << saved.out.toStdString();
    const QJsonObject mine = Json(path);
    const QJsonObject ctl = Json(theirs);
    ASSERT_FALSE(mine.isEmpty());
    for (const char* key : {"format", "version", "module", "channels"})
        EXPECT_EQ(mine[key], ctl[key]) << key;
    EXPECT_EQ(mine["meta"].toObject()["id"], ctl["meta"].toObject()["id"]);
    EXPECT_EQ(mine["meta"].toObject()["tool"].toString(), QStringLiteral("kv52"));
}

// Chinese characters in a text the window shows.
bool HasChinese(const QString& text) {
    static const QRegularExpression han(QStringLiteral("[\\x{3000}-\\x{9fff}\\x{ff00}-\\x{ffef}]"));
    return text.contains(han);
}

// Under English every text of the bus window is English and every control carries a name for a
// screen reader; what a profile save says, done or failed, is English too.
TEST_F(BusWindow, EveryTextIsEnglishUnderEnglishAndEveryControlIsNamed) {
    ASSERT_TRUE(InstallLanguage(UiLanguage::English));
    struct Remove {
        ~Remove() { RemoveLanguage(); }
    } remove;
    start({"--module", "station=2,seed=1"});
    plan(1, 3, {9600});
    press("cmdScan");
    ASSERT_TRUE(scanEnded());
    ASSERT_EQ(rows(), (std::vector<std::string>{"2@9600"}));
    bw->selectRow(0);
    const QString path = dir.path() + "/m2.json";
    ASSERT_TRUE(bw->saveProfile(path));
    ASSERT_TRUE(scanEnded());
    EXPECT_TRUE(QFile::exists(path));
    const QString saved = message();
    EXPECT_TRUE(saved.contains(QStringLiteral("saved"))) << saved.toStdString();
    ASSERT_TRUE(bw->saveProfile(dir.path() + "/missing/m2.json"));
    ASSERT_TRUE(scanEnded());
    ASSERT_EQ(boxes.size(), 1u) << "a failed save is said in a box";

    std::vector<QString> shown{bw->windowTitle(), saved, boxes[0]};
    for (QWidget* w : bw->findChildren<QWidget*>()) {
        shown.push_back(w->toolTip());
        shown.push_back(w->accessibleName());
        if (auto* b = qobject_cast<QAbstractButton*>(w)) shown.push_back(b->text());
        if (auto* l = qobject_cast<QLabel*>(w)) shown.push_back(l->text());
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QSpinBox*>(w) ||
                             qobject_cast<QTableWidget*>(w) || qobject_cast<QListWidget*>(w) ||
                             qobject_cast<QProgressBar*>(w);
        // Qt's own parts (a table's corner button, a spin box's line edit) carry no name of ours.
        if (control && !w->objectName().isEmpty() &&
            !w->objectName().startsWith(QStringLiteral("qt_"))) {
            EXPECT_FALSE(w->accessibleName().isEmpty())
                << w->metaObject()->className() << " " << w->objectName().toStdString();
        }
    }
    for (int c = 0; c < table()->columnCount(); ++c)
        shown.push_back(table()->horizontalHeaderItem(c)->text());
    for (int i = 0; i < find<QListWidget>("lstSteps")->count(); ++i)
        shown.push_back(find<QListWidget>("lstSteps")->item(i)->text());
    for (const QString& t : shown) EXPECT_FALSE(HasChinese(t)) << t.toStdString();
}

// The steps the commissioning has shown so far.
QStringList Steps(frmBus* bw) {
    QStringList out;
    auto* list = bw->findChild<QListWidget*>(QStringLiteral("lstSteps"));
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

TEST_F(BusWindow, ANewModuleIsCommissionedAsItIsSwitchedOn) {
    const QString pipe = dir.path() + "/power";
    start({"--module", "station=1,power=off,seed=2", "--control", pipe.toStdString()});
    consent = true;
    bus::CommissionTarget target;
    target.station = 7;
    target.line.baud = 19200;
    ASSERT_TRUE(bw->commission(target));
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(questions[0].contains(QStringLiteral("站 7, 19200 8N1")));
    // Each prompt to switch the module on is answered by a power-up (a power cycle after the
    // first), as a user at the bench would.
    int powerUps = 0;
    const bool ended = WaitFor(
        [&] {
            const int prompts =
                static_cast<int>(Steps(bw).filter(QStringLiteral("请现在给新模块上电")).size());
            if (prompts > powerUps) {
                QFile control(pipe);
                if (control.open(QIODevice::WriteOnly))
                    control.write(powerUps == 0 ? "power-on 1\n" : "power-cycle 1\n");
                ++powerUps;
            }
            return find<QPushButton>("cmdScan")->isEnabled();
        },
        kScanWaitMs);
    ASSERT_TRUE(ended) << Steps(bw).join('\n').toStdString();
    EXPECT_GE(powerUps, 1);
    EXPECT_TRUE(message().startsWith(QStringLiteral("模块已设为站 7, 19200 8N1")))
        << message().toStdString() << "\n"
        << Steps(bw).join('\n').toStdString();
    ASSERT_EQ(bw->records().size(), 1u);
    EXPECT_EQ(bw->records()[0].station, 7);
    EXPECT_FALSE(bw->records()[0].id.empty());
    const QString csv = dir.path() + "/record.csv";
    ASSERT_TRUE(bw->exportRecords(csv));
    QFile f(csv);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains(",7,19200,None,1,"));
    plan(1, 10, {19200});
    press("cmdScan");
    ASSERT_TRUE(scanEnded());
    EXPECT_EQ(rows(), (std::vector<std::string>{"7@19200"}));
}

TEST_F(BusWindow, CommissioningIsRefusedWithNothingWrittenWhileTwoModulesAreOn) {
    start({"--module", "station=3,seed=1", "--module", "station=47,baud=19200,seed=2"});
    consent = true;
    bus::CommissionTarget target;
    target.station = 7;
    ASSERT_TRUE(bw->commission(target));
    ASSERT_TRUE(scanEnded());
    EXPECT_TRUE(message().contains(QStringLiteral("不止一个模块"))) << message().toStdString();
    EXPECT_TRUE(message().contains(QStringLiteral("未写入任何内容"))) << message().toStdString();
    EXPECT_TRUE(mainReads(3)) << "the line is back at 9600";
    // Both modules kept their settings.
    plan(1, 50, {9600, 19200});
    press("cmdScan");
    ASSERT_TRUE(scanEnded());
    EXPECT_EQ(rows(), (std::vector<std::string>{"3@9600", "47@19200"}));
}

// pymodbus's TCP server as a Modbus TCP gateway with modules at `stations`, stopped by its
// process id (SIGTERM).
class Gateway {
  public:
    explicit Gateway(const QStringList& stations) {
        QStringList args{QStringLiteral(KV52_PYMODBUS_SERVER), QStringLiteral("socket")};
        for (const QString& s : stations) args << QStringLiteral("--station") << s;
        m_server.start(QStringLiteral("/usr/bin/python3"), args);
        if (m_server.waitForStarted(kReplyWaitMs) &&
            WaitFor([&] { return m_server.canReadLine(); }, kScanWaitMs))
            m_port = m_server.readLine().trimmed().toInt();
    }
    ~Gateway() {
        m_server.terminate();
        if (!m_server.waitForFinished(kReplyWaitMs)) m_server.kill();
        m_server.waitForFinished(kReplyWaitMs);
    }
    int port() const { return m_port; }

  private:
    QProcess m_server;
    int m_port = 0;
};

// The window with a modbus-tcp:// port-table entry as COM5, opened at 9600 from the panel.
TEST(BusWindowNet, OverAModbusTcpGatewayCommissioningIsRefusedSayingWhyAndTheScanAsksOnlyItsRate) {
    Gateway gateway({QStringLiteral("3"), QStringLiteral("5")});
    ASSERT_GT(gateway.port(), 0) << "the pymodbus gateway did not start";
    const std::string url = "modbus-tcp://127.0.0.1:" + std::to_string(gateway.port());
    ::setenv("KV52_PORTS", ("5=" + url).c_str(), 1);
    std::string error;
    const PortTable ports = PortTable::FromEnvironment(&error);
    ::unsetenv("KV52_PORTS");
    ASSERT_TRUE(error.empty()) << error;
    const auto lib = MakeSystemSerialLib(ports);
    QTemporaryDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    QtSettingsStore settings(QStringLiteral("kv52"));
    frmMain window;
    std::vector<QString> mainBoxes;
    window.setMessageBoxHandler(
        [&](const QString& t, MsgIcon, const QString&) { mainBoxes.push_back(t); });
    LoadMainForm(window, FrmMainServices{*lib, settings, &ports});
    window.show();
    auto* list = window.findChild<QComboBox*>(QStringLiteral("ComboPort"));
    list->setCurrentIndex(list->findText(QStringLiteral("COM5")));
    window.findChild<QComboBox*>(QStringLiteral("Combt"))->setCurrentIndex(5);  // 9600
    window.findChild<QPushButton*>(QStringLiteral("cmdOpenPort"))->click();
    ASSERT_TRUE(FormOf(window)->oComm() && FormOf(window)->oComm()->PortOpen())
        << "COM5 did not open";

    window.findChild<QPushButton*>(QStringLiteral("cmdBus"))->click();
    frmBus* bw = BusOf(window);
    ASSERT_NE(bw, nullptr);
    std::vector<QString> boxes, questions;
    bw->setMessageBoxHandler([&](const QString& t) { boxes.push_back(t); });
    bw->setQuestionHandler([&](const QString& t) {
        questions.push_back(t);
        return true;
    });
    const auto find = [&](const char* name) {
        return bw->findChild<QWidget*>(QString::fromLatin1(name));
    };

    // Only the line's own rate is offered for the scan.
    for (QCheckBox* c : bw->findChildren<QCheckBox*>()) {
        const bool own = c->text() == QStringLiteral("9600");
        EXPECT_EQ(c->isEnabled(), own) << c->text().toStdString();
        EXPECT_EQ(c->isChecked(), own) << c->text().toStdString();
    }

    // "新模块…" says before anything why it cannot work here: in its tooltip, and when pressed
    // in a box, the message line and the steps, with nothing asked and the line not taken.
    auto* commission = static_cast<QPushButton*>(find("cmdCommission"));
    EXPECT_TRUE(commission->toolTip().contains(QStringLiteral("modbus-tcp://")))
        << commission->toolTip().toStdString();
    commission->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("地址 0"))) << boxes[0].toStdString();
    EXPECT_EQ(static_cast<QLabel*>(find("lblMessage"))->text(), boxes[0]);
    auto* steps = static_cast<QListWidget*>(find("lstSteps"));
    ASSERT_EQ(steps->count(), 1);
    EXPECT_EQ(steps->item(0)->text(), boxes[0]);
    bus::CommissionTarget target;
    target.station = 7;
    EXPECT_FALSE(bw->commission(target));
    EXPECT_TRUE(questions.empty());
    EXPECT_FALSE(bw->commissioning().running());
    EXPECT_FALSE(MainHeldBack(window));

    // The scan finds the gateway's modules at the line's rate, without the call at address 0.
    static_cast<QSpinBox*>(find("spnFirst"))->setValue(3);
    static_cast<QSpinBox*>(find("spnLast"))->setValue(5);
    static_cast<QPushButton*>(find("cmdScan"))->click();
    ASSERT_TRUE(WaitFor([&] { return find("cmdScan")->isEnabled(); }, kScanWaitMs));
    auto* table = static_cast<QTableWidget*>(find("tblFound"));
    std::vector<std::string> found;
    for (int r = 0; r < table->rowCount(); ++r)
        found.push_back(table->item(r, 0)->text().toStdString() + "@" +
                        table->item(r, 1)->text().toStdString());
    EXPECT_EQ(found, (std::vector<std::string>{"3@9600", "5@9600"}))
        << static_cast<QLabel*>(find("lblMessage"))->text().toStdString();
    EXPECT_TRUE(mainBoxes.empty());
    window.close();
}

}  // namespace
}  // namespace kv52::test
