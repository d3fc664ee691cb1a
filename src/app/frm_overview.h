// frmOverview: all 32 channels at a glance. A table of every per-channel value with the
// module's values beside it, edited in place and written with one press; live temperatures on
// a trend chart; a CSV log. Layout and wiring only: the work is OverviewSession's.
#pragma once

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "app/qt_platform.h"
#include "overview/borrowed_line.h"
#include "overview/csv_log.h"
#include "overview/overview_session.h"
#include "overview/trend_store.h"

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableView;
class QTimer;

namespace kv52 {

class OverviewTableModel;
class TrendChart;

class frmOverview final : public QWidget {
  public:
    // What the overview needs from the main window.
    struct MainLink {
        std::function<cComm*()> comm;                // the window's link, or null
        std::function<std::string()> busyElsewhere;  // why the line is not free ("" when it is)
        std::function<void(bool)> holdMain;          // hold the main window's commands back
        std::string station;                         // the main window's station address text
    };

    explicit frmOverview(MainLink link, QWidget* parent = nullptr);
    ~frmOverview() override;

    static QString Title();
    // Beside `other` on its screen: to its right where there is room, else to its left; where
    // neither side has room but the two fit side by side, `other` moves left to make it.
    void placeBeside(QWidget& other);

    // Replaces the modal box, e.g. by a recorder in tests; an empty handler restores it.
    using MessageBoxHandler = std::function<void(const QString& text)>;
    void setMessageBoxHandler(MessageBoxHandler h) { m_boxHandler = std::move(h); }

    overview::OverviewSession& session() { return *m_session; }
    const overview::TrendStore& trend() const { return m_trend; }
    OverviewTableModel& channelModel() { return *m_channels; }
    OverviewTableModel& moduleModel() { return *m_module; }
    // Starts logging to `path` (the dialog of "记录到文件…" picks it); false after a message.
    bool startLog(const QString& path);
    void stopLog();
    bool logging() const { return m_log.isOpen(); }
    bool exportPng(const QString& path);
    // "保存配置…" and "载入配置…" without their file dialogs; false after a message.
    bool saveProfile(const QString& path);
    bool loadProfile(const QString& path);
    QtTickCounter& ticks() { return m_ticks; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildLayout();
    void wire();
    void box(const QString& text);
    void say(const QString& text);
    std::optional<std::uint8_t> station();
    void reading(overview::WallTime t, const overview::Temperatures& tenths);
    void refreshTables();
    void updateStatus();
    void pickLogFile();

    MainLink m_main;
    QtTickCounter m_ticks;
    QtTimer m_engineTimer;
    QtTimer m_pollTimer;
    overview::BorrowedLine m_line;
    std::unique_ptr<overview::OverviewSession> m_session;
    overview::TrendStore m_trend;
    overview::CsvLog m_log;
    MessageBoxHandler m_boxHandler;

    OverviewTableModel* m_channels = nullptr;
    OverviewTableModel* m_module = nullptr;
    QTableView* m_channelView = nullptr;
    QTableView* m_moduleView = nullptr;
    QLineEdit* m_station = nullptr;
    QDoubleSpinBox* m_interval = nullptr;
    QCheckBox* m_fast = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_stopLog = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_message = nullptr;
    QLabel* m_logState = nullptr;
    QListWidget* m_trendChannels = nullptr;
    TrendChart* m_chart = nullptr;
    QTimer* m_statusTimer = nullptr;
    QTimer* m_tableTimer = nullptr;
    QElapsedTimer m_tablesShown;  // since the tables were last refreshed
    bool m_closing = false;
    bool m_allDirty = false;
};

}  // namespace kv52
