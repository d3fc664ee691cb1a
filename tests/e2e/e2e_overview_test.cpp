// The window of all channels end to end: kv52-sim on a pseudo-terminal as COM3, the port
// opened from the main window's panel, "全部通道" pressed, and the overview reading, writing,
// polling and logging against the simulator in real time.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>

#include "app/frm_overview.h"
#include "app/overview_model.h"
#include "module/profile.h"
#include "e2e_window_rig.h"

namespace kv52::test {
namespace {

using overview::CellState;
using overview::Column;

// The requests the simulator received, as dumps, in order.
std::vector<std::string> Received(const QString& dir) {
    // A log that can't be opened yields an empty list, so a test that counts requests sees 0
    // instead of stopping here.
    QFile f(dir + "/traffic.log");
    std::vector<std::string> out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        // Lines without the " RX " marker are skipped. Skipping its four characters leaves the
        // bare hex dump, which the tests compare by prefix.
        const int at = line.indexOf(" RX ");
        if (at >= 0) out.push_back(line.mid(at + 4).trimmed().toStdString());
    }
    return out;
}

// Looks a register up in the simulator's state by its four-digit key: 0x21 becomes "0x0021". The
// prefix is added after toUpper so its x stays lower case. A missing key gives -1, which keeps it
// distinct from a register that holds 0.
int Register(const QJsonObject& state, int reg) {
    const QString key = "0x" + QStringLiteral("%1").arg(reg, 4, 16, QLatin1Char('0')).toUpper();
    return state["registers"].toObject()[key].toInt(-1);
}

// Each test calls start() first, because ov, sim and live are null until then. Channel arguments
// of the helpers are rows counted from 0, so row 4 is CH5 on screen and in the simulator's
// options.
class Overview : public ::testing::Test {
  protected:
    void start(std::vector<std::string> simArgs) {
        sim = std::make_unique<SimProcess>(dir.path(), std::move(simArgs));
        ASSERT_FALSE(sim->path().empty()) << "kv52-sim did not start";
        live = std::make_unique<LiveWindow>(sim->path());
        ASSERT_TRUE(live->open());
        live->click("cmdOverview");
        ov = OverviewOf(live->w());
        ASSERT_NE(ov, nullptr);
        // Message texts are collected in boxes instead of being shown, so a test can check both
        // that a box came and that none did.
        ov->setMessageBoxHandler([this](const QString& t) { boxes.push_back(t); });
    }
    template <typename T = QWidget>
    T* find(const char* name) {
        return ov->findChild<T*>(QString::fromLatin1(name));
    }
    void press(const char* name) { find<QPushButton>(name)->click(); }
    QString message() { return find<QLabel>("lblMessage")->text(); }
    bool waitMessage(const QString& prefix) {
        return WaitFor([&] { return message().startsWith(prefix); }, kReplyWaitMs);
    }
    QString cellText(int ch, Column c) {
        auto& m = ov->channelModel();
        return m.data(m.index(ch, static_cast<int>(c)), Qt::DisplayRole).toString();
    }
    // Goes through the model's setData with the edit role, the way a table view's editor commits a
    // value. The result is false when the model refuses the text.
    bool edit(int ch, Column c, const QString& text) {
        auto& m = ov->channelModel();
        return m.setData(m.index(ch, static_cast<int>(c)), text, Qt::EditRole);
    }
    // Asks the session by register number, not the table, so the state checked is the one kept for
    // the value itself.
    CellState state(int ch, Column c) {
        return ov->session().cell(overview::ChannelItem(ch, c).reg).state;
    }

    // Members are destroyed in reverse order: the window goes first, then the simulator it talks
    // to, then the directory that holds the simulator's files. Keep this order when adding
    // members.
    QTemporaryDir dir;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<LiveWindow> live;
    // Not owned by the fixture. The overview can disappear when it is closed, so ov must not be
    // used after that.
    frmOverview* ov = nullptr;
    std::vector<QString> boxes;
};

TEST_F(Overview, ReadAllShowsEveryValueOfTheModuleInNineRequests) {
    start({"--seed", "7", "--sensor-error", "5"});
    EXPECT_TRUE(ov->windowTitle().contains(QStringLiteral("全部通道")));
    EXPECT_EQ(find<QLineEdit>("txtStation")->text().toStdString(), live->w().text("Slaveaddr"));
    press("cmdReadAll");
    ASSERT_TRUE(waitMessage(QStringLiteral("读取完成"))) << message().toStdString();
    EXPECT_EQ(Received(dir.path()).size(), 9u);

    const QJsonObject st = sim->state();
    auto& model = ov->channelModel();
    EXPECT_EQ(model.headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), "CH1");
    EXPECT_EQ(model.headerData(31, Qt::Vertical, Qt::DisplayRole).toString(), "CH32");
    EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(),
              QStringLiteral("实时温度(℃)"));
    // The simulator was started with a sensor error on channel 5, which is row 4. The cell shows
    // the error word in place of a number.
    EXPECT_EQ(cellText(4, Column::Temp), QStringLiteral("错误"));
    // First row, first row of the upper half and last row. For K these are registers 0x0604,
    // 0x0614 and 0x0623, so a wrong offset between blocks of a long read would show.
    for (int ch : {0, 16, 31}) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(cellText(ch, Column::K).toInt(), Register(st, 0x0604 + ch));
        EXPECT_EQ(cellText(ch, Column::Type), QStringLiteral("PT100"));
        EXPECT_EQ(cellText(ch, Column::Enable), QStringLiteral("开启"));
        EXPECT_EQ(cellText(ch, Column::Resistance).toInt(), Register(st, 0x0668 + ch));
        EXPECT_TRUE(cellText(ch, Column::Temp).contains('.')) << "°C with one decimal";
    }
    // B does not follow the row number as K does: row 20 is expected in 0x062C + 4 = 0x0630, not
    // at offset 20.
    EXPECT_EQ(cellText(20, Column::B).toInt(), Register(st, 0x062C + 4));
    auto& module = ov->moduleModel();
    EXPECT_EQ(module.data(module.index(4, 0), Qt::DisplayRole).toString().toInt(),
              Register(st, 0x0021));
    EXPECT_EQ(module.data(module.index(1, 0), Qt::DisplayRole).toString(), "9600");
    EXPECT_FALSE(MainHeldBack(live->w())) << "the main window is free again";
    EXPECT_TRUE(boxes.empty());
}

TEST_F(Overview, ThreeEditsAreWrittenWithOnePressAndConfirmedByReadBack) {
    start({"--seed", "3"});
    press("cmdReadAll");
    ASSERT_TRUE(waitMessage(QStringLiteral("读取完成")));
    // Remembers how many requests the full read took, so that the write's own traffic can be cut
    // out of the log below.
    const std::size_t before = Received(dir.path()).size();

    // The refused edit names CH2 for row 1 and must leave nothing pending, as the exact request
    // count after the write also shows.
    EXPECT_FALSE(edit(1, Column::Offset, "5000")) << "outside -3276.8 ~ 3276.7";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("CH2 偏移值")));
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("-3276.8 ~ 3276.7")));

    // Rows 2 and 3 have neighbouring K registers, 0x0606 and 0x0607, which lets one request carry
    // both values.
    ASSERT_TRUE(edit(2, Column::K, "3000"));
    ASSERT_TRUE(edit(3, Column::K, "3001"));
    ASSERT_TRUE(edit(0, Column::Type, "NTC"));
    EXPECT_EQ(state(2, Column::K), CellState::Edited);
    press("cmdWrite");
    ASSERT_TRUE(waitMessage(QStringLiteral("写入完成"))) << message().toStdString();
    EXPECT_EQ(message(), QStringLiteral("写入完成，读回一致"));

    const auto rx = Received(dir.path());
    const std::vector<std::string> sent(rx.begin() + static_cast<long>(before), rx.end());
    ASSERT_EQ(sent.size(), 4u) << "0x06 for the type, one 0x10 for both K, two read-backs";
    // Six bytes as two digits with spaces between take 6 * 3 - 1 = 17 characters, so the
    // comparison leaves out the checksum. The type goes first although it was edited last; NTC is
    // stored as 31, 0x1F.
    EXPECT_EQ(sent[0].substr(0, 17), "00 06 00 DC 00 1F");
    // Start 0x0606, two registers, four data bytes, then 3000 = 0x0BB8 and 3001 = 0x0BB9. Eleven
    // bytes take 11 * 3 - 1 = 32 characters.
    EXPECT_EQ(sent[1].substr(0, 32), "00 10 06 06 00 02 04 0B B8 0B B9");
    for (const auto& [ch, c] : {std::pair{2, Column::K}, {3, Column::K}, {0, Column::Type}})
        EXPECT_EQ(state(ch, c), CellState::Confirmed);
    ASSERT_TRUE(WaitFor([&] { return Register(sim->state(), 0x0606) == 3000; }, kReplyWaitMs));
    EXPECT_EQ(Register(sim->state(), 0x0607), 3001);
    EXPECT_EQ(Register(sim->state(), 0x00DC), 31);
}

// A profile saved from one module, loaded into the window of another: the differences show as
// edits before anything is written, then one press writes them.
TEST_F(Overview, AProfileIsSavedLoadedComparedAndWritten) {
    start({"--seed", "5"});
    const QString path = dir.path() + "/module.json";
    EXPECT_FALSE(ov->saveProfile(path)) << "nothing read yet";
    ASSERT_EQ(boxes.size(), 1u);
    press("cmdReadAll");
    ASSERT_TRUE(waitMessage(QStringLiteral("读取完成")));
    ASSERT_TRUE(ov->saveProfile(path));
    EXPECT_TRUE(message().startsWith(QStringLiteral("配置已保存")));

    // The same file with two values changed, as a colleague would edit it.
    const profile::Loaded saved = profile::LoadProfileFile(path.toStdString());
    // Loading the saved file first proves that it parses, so a later failure can be put down to
    // the edited copy.
    ASSERT_TRUE(saved.profile) << saved.error;
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(f.readAll());
    f.close();
    // The key together with the line break and indentation ties the match to channel 5. It is
    // asserted before the replacement because replace() changes nothing, silently, when the text
    // is not found.
    const QString k5 = QStringLiteral("\"5\": {\n      \"type\": \"PT100\"");
    ASSERT_TRUE(text.contains(k5)) << text.left(600).toStdString();
    text.replace(k5, QStringLiteral("\"5\": {\n      \"type\": \"RES\""));
    const QString edited = dir.path() + "/edited.json";
    QFile out(edited);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(text.toUtf8());
    out.close();

    const std::size_t before = Received(dir.path()).size();
    ASSERT_TRUE(ov->loadProfile(edited));
    // The type of channel 5 is the one value that differs from what was read, hence the count of
    // 1.
    EXPECT_EQ(message(), QStringLiteral("已载入配置: 1 个值与模块不同，按“写入修改”写入"));
    EXPECT_EQ(state(4, Column::Type), CellState::Edited);
    EXPECT_EQ(cellText(4, Column::Type), QStringLiteral("RES"));
    EXPECT_EQ(Received(dir.path()).size(), before) << "loading sends nothing";
    press("cmdWrite");
    ASSERT_TRUE(waitMessage(QStringLiteral("写入完成"))) << message().toStdString();
    ASSERT_TRUE(WaitFor([&] { return Register(sim->state(), 0x00DC + 4) == 30; }, kReplyWaitMs));

    // The box from the early save attempt is still in the list and would upset the count of one
    // below.
    boxes.clear();
    EXPECT_FALSE(ov->loadProfile(dir.path() + "/missing.json"));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("载入配置失败: cannot read")));
}

TEST_F(Overview, LivePollingFillsTheTrendAndTheCsvFileAndCountsDroppedReplies) {
    // Every third reply never comes: a module that stops answering now and then.
    start({"--seed", "5", "--sensor-error", "2", "--drop-every", "3"});
    const QString csv = dir.path() + "/log.csv";
    // Logging starts before polling and stops after the last reading has ended, so the file and
    // the trend hold the same number of readings.
    ASSERT_TRUE(ov->startLog(csv));
    find<QDoubleSpinBox>("spnInterval")->setValue(0.2);
    press("cmdStartPoll");
    EXPECT_TRUE(MainHeldBack(live->w()));
    // With replies 3 and 6 dropped, the second miss comes at the sixth request and the fifth reply
    // at the seventh.
    ASSERT_TRUE(WaitFor([&] { return ov->session().counters().noReply() >= 2; }, 20000));
    ASSERT_TRUE(WaitFor([&] { return ov->trend().size() >= 5; }, 20000));
    press("cmdStopPoll");
    // A request in flight is neither a reply nor a miss yet. Without this wait the sum of the
    // counters checked below could fall one short.
    ASSERT_TRUE(WaitFor([&] { return !ov->session().working(); }, kReplyWaitMs))
        << "the reading in flight ends";
    EXPECT_FALSE(MainHeldBack(live->w()));
    ov->stopLog();

    const auto& c = ov->session().counters();
    EXPECT_EQ(c.requests(), c.replies() + c.noReply());
    EXPECT_GE(c.replies(), 5u) << "polling went on past the missing replies";
    EXPECT_TRUE(find<QLabel>("lblStatus")->text().contains(QStringLiteral("无应答")));
    // Station 0, function 03, start 0x0028 and 0x20 = 32 registers: one request covers all
    // channels, and nothing else went out on the line.
    for (const auto& r : Received(dir.path())) EXPECT_EQ(r.substr(0, 17), "00 03 00 28 00 20");

    QFile f(csv);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Trimming removes the final line break, which would otherwise add an empty last element and
    // make the row count one too high.
    const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
    // Five heading lines come before the data, so the first reading is lines[5] and at least five
    // readings need ten lines.
    ASSERT_GE(lines.size(), 5 + 5);
    EXPECT_TRUE(lines[0].startsWith("module_id,"));
    EXPECT_EQ(lines[1], "station,0");
    EXPECT_EQ(lines[2], "line,9600 8N1");
    EXPECT_TRUE(lines[4].startsWith("time,CH1,CH2"));
    EXPECT_EQ(static_cast<std::size_t>(lines.size() - 5), ov->trend().size());
    const QList<QByteArray> row = lines[5].split(',');
    // The time and 32 channels make 33 fields, so CHn is field n. A failed sensor leaves its field
    // empty and the columns stay aligned.
    ASSERT_EQ(row.size(), 33);
    // Date 10, the letter T 1, time with milliseconds 12 and zone offset 6 add up to 29
    // characters.
    EXPECT_EQ(row[0].size(), 29) << "2026-12-15T09:30:01.250+01:00";
    EXPECT_TRUE(row[2].isEmpty()) << "CH2 has a sensor error";
    EXPECT_TRUE(row[1].contains('.'));
}

TEST_F(Overview, TheMainWindowIsHeldBackWhileTheOverviewPollsAndFreeAfterwards) {
    start({"--seed", "9"});
    find<QCheckBox>("chkFast")->setChecked(true);
    press("cmdStartPoll");
    ASSERT_TRUE(WaitFor([&] { return ov->trend().size() >= 3; }, 20000));
    live->select("CHx", 0);
    // The single space is a marker: if the main window sent or received anything, the monitor text
    // would no longer equal it.
    live->w().setMonitorText(" ");
    live->click("Command8");
    live->click("Command27");
    // Three more readings pass after the clicks, which gives a wrongly sent frame time to show in
    // the monitor and in the simulator's log.
    ASSERT_TRUE(WaitFor([&] { return ov->trend().size() >= 6; }, 20000));
    EXPECT_EQ(live->w().monitorText(), " ") << "the main window sent nothing";
    for (const auto& r : Received(dir.path())) EXPECT_EQ(r.substr(0, 17), "00 03 00 28 00 20");

    // Closing the overview mid-request hands the line back.
    ov->close();
    // The close may come while a reading is under way, so the window's disappearance is waited for
    // before the main window and its port are checked.
    ASSERT_TRUE(WaitFor([&] { return OverviewOf(live->w()) == nullptr; }, kReplyWaitMs));
    EXPECT_FALSE(MainHeldBack(live->w()));
    EXPECT_FALSE(live->form().oComm()->Borrowed());
    // Right away: the reply to the reading that was in flight must not spoil this one.
    ASSERT_TRUE(live->exchange("Command8")) << live->w().monitorText();
    EXPECT_FALSE(live->w().text("CH1").empty());
}

TEST_F(Overview, ClosingThePortMidPollStopsSafelyAndTheOverviewSaysSo) {
    start({"--seed", "11"});
    find<QCheckBox>("chkFast")->setChecked(true);
    press("cmdStartPoll");
    ASSERT_TRUE(WaitFor([&] { return ov->trend().size() >= 2; }, 20000));
    // The port is closed from the main window while the overview is using it. The poll has to
    // notice this and report it in the message line.
    live->click("cmdClosePort");
    ASSERT_TRUE(
        WaitFor([&] { return message().contains(QStringLiteral("串口未打开")); }, kReplyWaitMs))
        << message().toStdString();
    press("cmdStopPoll");
    // Cleared after the stop, so the one box counted below comes from pressing read-all on the
    // closed port.
    boxes.clear();
    press("cmdReadAll");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], QStringLiteral("串口未打开!"));
}

}  // namespace
}  // namespace kv52::test
