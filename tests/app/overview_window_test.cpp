// The window of all channels offscreen without a port: its texts as a screen reader finds
// them, edits and their refusals, the editors of list values, and the trend chart's gaps,
// pause and PNG export.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QtCharts/QChartView>

#include "app/frm_overview.h"
#include "app/overview_model.h"
#include "app/trend_chart.h"

namespace kv52::test {
namespace {

using overview::CellState;
using overview::Column;

// A window without a port whose messages are collected in boxes, so a test can count them and read
// their texts.
class OverviewWindow : public ::testing::Test {
  protected:
    // The first callback returns null, which the window treats as a closed port. "7" is the
    // station expected in txtStation.
    OverviewWindow() : w(frmOverview::MainLink{[] { return nullptr; }, {}, {}, "7"}) {
        // Set in the constructor body, when boxes already exists. A real modal box would wait for
        // a click that no test makes.
        w.setMessageBoxHandler([this](const QString& t) { boxes.push_back(t); });
    }
    template <typename T = QWidget>
    T* find(const char* name) {
        return w.findChild<T*>(QString::fromLatin1(name));
    }
    // Channels count from 0 here and from 1 in the texts: cell(2, ...) belongs to CH3.
    QModelIndex cell(int ch, Column c) { return w.channelModel().index(ch, static_cast<int>(c)); }
    frmOverview w;
    std::vector<QString> boxes;
};

TEST_F(OverviewWindow, TitleTablesAndStatusAreTextAScreenReaderReads) {
    EXPECT_TRUE(w.windowTitle().contains(QStringLiteral("全部通道")));
    auto& m = w.channelModel();
    EXPECT_EQ(m.rowCount(), 32);
    EXPECT_EQ(m.columnCount(), 7);
    const QStringList columns{"实时温度(℃)", "电阻值", "传感器类型", "通道使能",
                              "偏移值",      "K值",    "B值"};
    for (int c = 0; c < 7; ++c)
        EXPECT_EQ(m.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), columns[c]);
    // Header sections count from 0, so section 31 is the last channel.
    EXPECT_EQ(m.headerData(31, Qt::Vertical, Qt::DisplayRole).toString(), "CH32");
    // The table must show the very model the tests edit, not a copy of it.
    EXPECT_EQ(find<QTableView>("tblChannels")->model(), &m);
    EXPECT_EQ(w.moduleModel().rowCount(), 6);
    for (const char* name : {"tblChannels", "tblModule", "lblStatus", "lblMessage", "txtStation"})
        EXPECT_FALSE(find(name)->accessibleName().isEmpty()) << name;
    EXPECT_EQ(find<QLineEdit>("txtStation")->text(), "7") << "the main window's station";
    EXPECT_TRUE(find<QLabel>("lblStatus")->text().startsWith(QStringLiteral("发送 0")));
}

TEST_F(OverviewWindow, WithThePortClosedEveryCommandSaysSoInABoxAndTheMessageLine) {
    for (const char* button : {"cmdReadAll", "cmdStartPoll"}) {
        // Emptied for each button, so the count below proves one box per click and not a total.
        boxes.clear();
        find<QPushButton>(button)->click();
        ASSERT_EQ(boxes.size(), 1u) << button;
        EXPECT_EQ(boxes[0], QStringLiteral("串口未打开!"));
        EXPECT_EQ(find<QLabel>("lblMessage")->text(), QStringLiteral("串口未打开!"));
    }
    // A refused start must not leave the button disabled as if polling were running.
    EXPECT_TRUE(find<QPushButton>("cmdStartPoll")->isEnabled());
    boxes.clear();
    find<QLineEdit>("txtStation")->setText("300");
    find<QPushButton>("cmdReadAll")->click();
    ASSERT_EQ(boxes.size(), 1u);
    // The port is still closed, yet the only box names the station's range: the station is checked
    // before the port.
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("0 ~ 255")));
}

TEST_F(OverviewWindow, AnEditIsMarkedAndARefusalNamesFieldAndRange) {
    auto& m = w.channelModel();
    // 70000 lies above the upper limit of 65535, so the model returns false and the edit is not
    // taken.
    EXPECT_FALSE(m.setData(cell(2, Column::K), "70000", Qt::EditRole));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("CH3 K值")));
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("-32768 ~ 65535")));
    // The refused value must leave no trace in the session.
    EXPECT_EQ(w.session().cell(0x0606).state, CellState::Empty);

    EXPECT_TRUE(m.setData(cell(2, Column::K), "3000", Qt::EditRole));
    EXPECT_EQ(m.data(cell(2, Column::K), Qt::DisplayRole).toString(), "3000");
    // The mark is given as text as well as by the background colour, so it does not depend on
    // seeing the colour.
    EXPECT_EQ(m.data(cell(2, Column::K), Qt::AccessibleDescriptionRole).toString(),
              QStringLiteral("已修改，未写入"));
    EXPECT_TRUE(m.data(cell(2, Column::K), Qt::BackgroundRole).isValid());
    // The temperature is a measurement and can only be read; the offset beside it is a setting.
    EXPECT_FALSE(m.flags(cell(2, Column::Temp)) & Qt::ItemIsEditable);
    EXPECT_TRUE(m.flags(cell(2, Column::Offset)) & Qt::ItemIsEditable);
}

TEST_F(OverviewWindow, ListValuesArePickedFromTheirEntriesNumbersAreTyped) {
    OverviewDelegate d;
    QWidget parent;
    auto* type = qobject_cast<QComboBox*>(d.createEditor(&parent, {}, cell(0, Column::Type)));
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->count(), 4);
    EXPECT_EQ(type->itemText(3), "NTC");
    auto* enable = qobject_cast<QComboBox*>(d.createEditor(&parent, {}, cell(0, Column::Enable)));
    ASSERT_NE(enable, nullptr);
    EXPECT_EQ(enable->itemText(1), QStringLiteral("开启"));
    EXPECT_NE(qobject_cast<QLineEdit*>(d.createEditor(&parent, {}, cell(0, Column::K))), nullptr);
    // Unlike bt in the main window, this list leaves out the unsupported entries and 43000 instead
    // of keeping their places, so a position here is not an index into that list.
    const QStringList bauds = w.moduleModel().index(1, 0).data(kEntriesRole).toStringList();
    EXPECT_FALSE(bauds.contains(QStringLiteral("不支持")));
    EXPECT_FALSE(bauds.contains(QStringLiteral("43000")));
    EXPECT_TRUE(bauds.contains(QStringLiteral("115200")));

    // A pick goes to the session like a typed value.
    type->setCurrentIndex(3);
    d.setModelData(type, &w.channelModel(), cell(0, Column::Type));
    // The session gets the module's code for the type, 31 for NTC, and not the position 3 in the
    // list.
    EXPECT_EQ(w.session().cell(regs::kTypeBase).wanted, 31);
}

// One reading for all 32 channels, so an unticked channel has data too and must still draw
// nothing.
std::array<std::int16_t, 32> Row(std::int16_t v) {
    std::array<std::int16_t, 32> r{};
    r.fill(v);
    return r;
}

// 200 and 210 form one run, 220 and 230 the next. The error between them is not drawn, which
// leaves two runs and four points from five readings.
TEST(TrendChartTest, SensorErrorsAreGapsPauseHoldsThePictureAndPngIsSaved) {
    overview::TrendStore store;
    const std::int16_t values[] = {200, 210, regs::kSensorError, 220, 230};
    for (int i = 0; i < 5; ++i) store.append(1'765'000'000'000 + i * 1000, Row(values[i]));
    TrendChart chart(store);
    chart.resize(600, 300);
    chart.setChannelShown(0, true);
    chart.redraw();
    EXPECT_EQ(chart.runsShown(0), 2) << "the error splits the line";
    EXPECT_EQ(chart.pointsShown(0), 4);
    EXPECT_EQ(chart.pointsShown(1), 0) << "not ticked";

    chart.setPaused(true);
    store.append(1'765'000'005'000, Row(240));
    chart.touch();
    // Lets a redraw queued by touch() run, so the next check would notice one that ignores the
    // pause.
    QCoreApplication::processEvents();
    EXPECT_EQ(chart.pointsShown(0), 4) << "paused: the picture stays";
    chart.setPaused(false);
    // Resuming catches up at once, without an event loop pass: the four points and the 240 stored
    // during the pause.
    EXPECT_EQ(chart.pointsShown(0), 5);

    QTemporaryDir dir;
    const QString png = dir.path() + "/trend.png";
    EXPECT_TRUE(chart.savePng(png));
    QFile f(png);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Checks the start of the PNG signature, so an empty file or another format fails even if
    // savePng() reported success.
    EXPECT_TRUE(f.read(8).startsWith("\x89PNG"));
}

// 86400 readings one second apart make a day. The values run from 200 to 249 and start again, so
// there are no gaps and the line keeps moving.
TEST(TrendChartTest, ADayOfReadingsIsDrawnFromAFewHundredPointsPerChannel) {
    overview::TrendStore store;
    for (int i = 0; i < 86400; ++i)
        store.append(1'765'000'000'000 + static_cast<std::int64_t>(i) * 1000,
                     Row(static_cast<std::int16_t>(200 + i % 50)));
    TrendChart chart(store);
    for (int ch = 0; ch < 32; ++ch) chart.setChannelShown(ch, true);
    chart.redraw();
    // The limit depends on kBuckets and not on the number of readings, so drawing does not get
    // slower as the store fills.
    for (int ch = 0; ch < 32; ++ch) EXPECT_LE(chart.pointsShown(ch), 2 * TrendChart::kBuckets + 2);
}

}  // namespace
}  // namespace kv52::test
