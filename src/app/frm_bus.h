// frmBus: the window "总线". Finds every module on the line the main window opened (a scan over
// station range and rates), lists what answered, collisions in their own colour, and hands a
// module to the main window or the overview. Layout and wiring only: the work is
// buswin::ScanSession's.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/qt_platform.h"
#include "buswin/commission_session.h"
#include "buswin/profile_session.h"
#include "buswin/scan_session.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;

namespace kv52 {

class frmBus final : public QWidget {
  public:
    // What the bus window needs from the main window.
    struct MainLink {
        std::function<cComm*()> comm;                // the window's link, or null
        std::function<std::string()> busyElsewhere;  // why the line is not free ("" when it is)
        std::function<void(bool)> hold;              // hold the main window and the overview
        std::function<void(int)> setStation;         // into the station field, as if typed
        std::function<void(int)> openOverview;       // the overview on that station
        std::function<void(const bus::LineSettings&)> reopenAt;  // through the port panel
    };

    explicit frmBus(MainLink link, QWidget* parent = nullptr);
    ~frmBus() override;

    static QString Title();

    // Replace the modal boxes, e.g. by recorders in tests; empty handlers restore them.
    using MessageBoxHandler = std::function<void(const QString& text)>;
    using QuestionHandler = std::function<bool(const QString& text)>;
    void setMessageBoxHandler(MessageBoxHandler h) { m_boxHandler = std::move(h); }
    void setQuestionHandler(QuestionHandler h) { m_askHandler = std::move(h); }

    buswin::ScanSession& session() { return *m_session; }
    buswin::CommissionSession& commissioning() { return *m_commission; }
    buswin::ProfileSession& profileSave() { return *m_profile; }
    // A scan, a commissioning or a profile read holds the line.
    bool working() const { return busy(); }
    // "新模块…" without its settings dialog: asks the confirmation naming the target, then
    // starts; false when refused or not confirmed.
    bool commission(const bus::CommissionTarget& target);
    // The modules commissioned in this window, in order.
    const std::vector<buswin::CommissionRecord>& records() const { return m_commission->records(); }
    // "导出记录…" without its file dialog; false after a message.
    bool exportRecords(const QString& path);
    // "导出结果…" without its file dialog; false after a message.
    bool exportCsv(const QString& path);
    // "保存配置…" without its file dialog: starts reading the selected module's profile for
    // `path`; false after a message (nothing sent).
    bool saveProfile(const QString& path);
    bool writeFile(const QString& path, const std::string& text);
    // The row selected in the results, -1 when none.
    int selectedRow() const;
    void selectRow(int row);

    // Offers the rates and commissioning the line the port is open on can do (over a network
    // line whose rate is set at its far end, only that rate; commissioning refused, saying why).
    void refreshLine();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void buildLayout();
    void wire();
    void box(const QString& text);
    void say(const QString& text);
    void startScan();
    void progress(const buswin::ScanProgress& p);
    void showProgress(const buswin::ScanProgress& p);
    void found(const buswin::ScanRow& r);
    void finished(const buswin::ScanEnd& e);
    void setWorking(bool on);
    const buswin::ScanRow* chosen();
    // Offers to reopen the port at the module's line when it differs; true when the port now
    // runs at it (or already did).
    bool lineMatches(const buswin::ScanRow& r);
    void openOverview();
    void makeCurrent();
    void pickExportFile();
    void pickProfileFile();
    void profileProgress(const buswin::ProfileProgress& p);
    void profileSaved(const buswin::ProfileEnd& e);
    void pickCommissionTarget();
    void commissionStep(const bus::CommissionEvent& e);
    void commissionEnded(const buswin::CommissionEnd& e);
    bool busy() const;
    // Refuses commissioning over a line that cannot do it: says why in a box, the message line
    // and the steps list; true when refused.
    bool commissionRefused();
    // Why the window cannot start other work now ("" when it can).
    QString busyText() const;

    MainLink m_main;
    QtTickCounter m_ticks;
    QtTimer m_engineTimer;
    std::unique_ptr<buswin::ScanSession> m_session;
    std::unique_ptr<buswin::CommissionSession> m_commission;
    std::unique_ptr<buswin::ProfileSession> m_profile;
    MessageBoxHandler m_boxHandler;
    QuestionHandler m_askHandler;

    QSpinBox* m_first = nullptr;
    QSpinBox* m_last = nullptr;
    std::vector<std::pair<long, QCheckBox*>> m_rates;
    QPushButton* m_start = nullptr;
    QPushButton* m_stop = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_asking = nullptr;
    QTableWidget* m_table = nullptr;
    QPushButton* m_overview = nullptr;
    QPushButton* m_current = nullptr;
    QPushButton* m_saveProfile = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_new = nullptr;
    QPushButton* m_exportRecords = nullptr;
    QListWidget* m_steps = nullptr;
    QLabel* m_message = nullptr;
    QTimer* m_progressPace = nullptr;  // redraws of the scan's progress, at most this often
    std::optional<buswin::ScanProgress> m_pendingProgress;
    long m_ownRate = 0;  // the one rate the open line runs at, 0 when the bus sets it
};

}  // namespace kv52
