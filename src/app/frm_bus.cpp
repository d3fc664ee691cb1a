/*
 * Scans a serial line for modules, lists what it finds, gives a new module its settings and saves
 * a module's settings to a file. Three sessions do this work over the port reached through m_main;
 * a button starts one, and its callbacks then fill the table, the bar, the step list and the
 * message line. The sessions share one engine timer, and busy() answers for all three.
 * setWorking(true) follows a successful start, and the callback for the end calls
 * setWorking(false). A table row's number is also its index in the scan session's rows(), which is
 * how a selection leads to a module.
 */
#include "app/frm_bus.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/frm_main.h"
#include "app/translation.h"
#include "module/module_block.h"
#include "module/register_map.h"

namespace kv52 {

namespace {

QString Q(const std::string& s) {
    return TrCore(s);
}

// The caption is translated and doubles as the accessible name; the object name is the same in
// either language, so look a button up by that.
QPushButton* Button(QWidget* parent, const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAccessibleName(caption);
    b->setAutoDefault(false);
    return b;
}

QString LineShort(const bus::LineSettings& l) {
    return QString::fromStdString(bus::LineText(l));
}

// A collision's row: light red, as the overview marks a refused value.
const QColor kCollision(255, 205, 205);

// Table columns in display order. kCols comes last because it is the count: it sizes the table and
// the cell array in found(). A new column goes before it and also needs a header in buildLayout()
// and a cell in found(), at the same position.
enum Col { kStation, kBaud, kParity, kStop, kId, kTemp, kState, kCols };

}  // namespace

QString frmBus::Title() {
    return Tr("总线 - KV52");
}

frmBus::frmBus(MainLink link, QWidget* parent)
    : QWidget(parent, Qt::Window),
      m_main(std::move(link)),
      m_engineTimer(this, QStringLiteral("busEngineTimer")) {
    setObjectName(QStringLiteral("frmBus"));
    setWindowTitle(Title());
    setFont(frmMain::SongTi(9));
    // All three sessions get the same port accessor, clock, engine timer and hold. Their callbacks
    // capture `this` and touch widgets, so none may be started before buildLayout() has run.
    m_session = std::make_unique<buswin::ScanSession>(
        buswin::ScanSession::Deps{m_main.comm, m_ticks, m_engineTimer, m_main.busyElsewhere,
                                  m_main.hold},
        buswin::ScanSession::Events{[this](const buswin::ScanProgress& p) { progress(p); },
                                    [this](const buswin::ScanRow& r) { found(r); },
                                    [this](const buswin::ScanEnd& e) { finished(e); }});
    m_commission = std::make_unique<buswin::CommissionSession>(
        buswin::ScanSession::Deps{m_main.comm, m_ticks, m_engineTimer, m_main.busyElsewhere,
                                  m_main.hold},
        buswin::CommissionSession::Events{
            [this](const bus::CommissionEvent& e) { commissionStep(e); },
            [this](const buswin::CommissionEnd& e) { commissionEnded(e); }},
        [] {
            return QDateTime::currentDateTime()
                .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                .toStdString();
        });
    m_profile = std::make_unique<buswin::ProfileSession>(
        buswin::ScanSession::Deps{m_main.comm, m_ticks, m_engineTimer, m_main.busyElsewhere,
                                  m_main.hold},
        buswin::ProfileSession::Events{
            [this](const buswin::ProfileProgress& p) { profileProgress(p); },
            [this](const buswin::ProfileEnd& e) { profileSaved(e); }});
    m_progressPace = new QTimer(this);
    m_progressPace->setSingleShot(true);
    m_progressPace->setInterval(100);
    // Draws the latest report held back by progress() and starts the next 100 ms. When nothing is
    // held the timer is left stopped, and the next report is drawn at once. With a report every 5
    // ms, the first is drawn immediately and after that about one in twenty.
    connect(m_progressPace, &QTimer::timeout, this, [this] {
        if (!m_pendingProgress || !m_session->running()) return;
        // Copied out first, because the reset destroys the held value.
        const buswin::ScanProgress p = *m_pendingProgress;
        m_pendingProgress.reset();
        showProgress(p);
        m_progressPace->start();
    });
    buildLayout();
    wire();
    resize(760, 600);
}

frmBus::~frmBus() {
    // The sessions call back into the widgets; they go first.
    m_profile.reset();
    m_commission.reset();
    m_session.reset();
}

// Creates the widgets and lays them out; wire() must come after it, since it connects the pointers
// set here.
void frmBus::buildLayout() {
    auto* top = new QHBoxLayout;
    auto* fromLabel = new QLabel(Tr("站地址从"), this);
    m_first = new QSpinBox(this);
    m_first->setObjectName(QStringLiteral("spnFirst"));
    m_first->setRange(regs::kStationMin, regs::kStationMax);
    m_first->setValue(regs::kStationMin);
    m_first->setAccessibleName(Tr("起始站地址"));
    fromLabel->setBuddy(m_first);
    auto* toLabel = new QLabel(Tr("到"), this);
    m_last = new QSpinBox(this);
    m_last->setObjectName(QStringLiteral("spnLast"));
    m_last->setRange(regs::kStationMin, regs::kStationMax);
    m_last->setValue(regs::kStationMax);
    m_last->setAccessibleName(Tr("结束站地址"));
    toLabel->setBuddy(m_last);
    top->addWidget(fromLabel);
    top->addWidget(m_first);
    top->addWidget(toLabel);
    top->addWidget(m_last);
    top->addSpacing(12);
    m_start = Button(this, "cmdScan", Tr("开始扫描"));
    m_stop = Button(this, "cmdStop", Tr("停止"));
    m_stop->setEnabled(false);
    top->addWidget(m_start);
    top->addWidget(m_stop);
    top->addStretch(1);

    auto* rates = new QHBoxLayout;
    auto* ratesLabel = new QLabel(Tr("波特率"), this);
    rates->addWidget(ratesLabel);
    // One box for each rate a module can have. m_rates keeps the number beside its box, so
    // startScan() and refreshLine() need not read it back from the caption.
    for (long r : bus::ModuleRates()) {
        auto* c = new QCheckBox(QString::number(r), this);
        c->setObjectName(QStringLiteral("chkRate%1").arg(r));
        c->setChecked(true);
        c->setAccessibleName(Tr("扫描波特率 %1").arg(r));
        rates->addWidget(c);
        m_rates.emplace_back(r, c);
    }
    rates->addStretch(1);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("barProgress"));
    m_progress->setAccessibleName(Tr("扫描进度"));
    // An empty bar is 0 of 1. Qt shows a range of 0 to 0 as a moving busy bar, so the maximum is
    // kept at 1 or more here and wherever the range is set later.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_asking = new QLabel(this);
    m_asking->setObjectName(QStringLiteral("lblAsking"));
    m_asking->setAccessibleName(Tr("正在询问"));

    m_table = new QTableWidget(0, kCols, this);
    m_table->setObjectName(QStringLiteral("tblFound"));
    m_table->setAccessibleName(Tr("找到的模块"));
    // These labels follow the order of Col.
    m_table->setHorizontalHeaderLabels({Tr("站地址"), Tr("波特率"), Tr("校验"), Tr("停止位"),
                                        QStringLiteral("ID"), Tr("模块温度"), Tr("状态")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // One row at most can be selected; selectedRow() relies on this when it takes the first of the
    // selected rows.
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setStretchLastSection(true);

    auto* actions = new QHBoxLayout;
    m_overview = Button(this, "cmdOverviewOf", Tr("全部通道"));
    m_overview->setToolTip(Tr("在全部通道窗口中打开所选模块"));
    m_current = Button(this, "cmdMakeCurrent", Tr("设为当前"));
    m_current->setToolTip(Tr("把所选模块的站地址填入主窗口"));
    m_saveProfile = Button(this, "cmdSaveProfile", Tr("保存配置…"));
    m_saveProfile->setToolTip(Tr(
        "按所选模块自己的站地址和波特率读取它的全部设置，保存为配置文件（与 kv52ctl save 相同）"));
    m_export = Button(this, "cmdExport", Tr("导出结果…"));
    actions->addWidget(m_overview);
    actions->addWidget(m_current);
    actions->addWidget(m_saveProfile);
    actions->addWidget(m_export);
    actions->addSpacing(16);
    m_new = Button(this, "cmdCommission", Tr("新模块…"));
    // Its tooltip says why not over a line that cannot commission (refreshLine).
    m_new->setToolTip(Tr("给一个新模块设置站地址和通信参数（线路上只能有它一个模块上电）"));
    actions->addWidget(m_new);
    m_exportRecords = Button(this, "cmdExportRecords", Tr("导出记录…"));
    m_exportRecords->setToolTip(Tr("导出本窗口设置过的模块：ID、站地址、通信参数、时间"));
    actions->addWidget(m_exportRecords);
    actions->addStretch(1);

    m_steps = new QListWidget(this);
    m_steps->setObjectName(QStringLiteral("lstSteps"));
    m_steps->setAccessibleName(Tr("设置新模块的步骤"));
    m_steps->setMaximumHeight(110);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("lblMessage"));
    m_message->setAccessibleName(Tr("消息"));
    m_message->setWordWrap(true);

    auto* all = new QVBoxLayout(this);
    all->addLayout(top);
    all->addLayout(rates);
    all->addWidget(m_progress);
    all->addWidget(m_asking);
    all->addWidget(m_table, 1);
    all->addLayout(actions);
    all->addWidget(m_steps);
    all->addWidget(m_message);
}

void frmBus::wire() {
    connect(m_start, &QPushButton::clicked, this, [this] { startScan(); });
    // One Stop button serves all three kinds of work: commissioning and the profile read are
    // tested first, and what remains is the scan. The click only asks the session to end. The
    // controls are released later, when that session's end callback calls setWorking(false).
    connect(m_stop, &QPushButton::clicked, this, [this] {
        if (m_commission->running()) {
            m_commission->cancel();
            say(Tr("正在取消…"));
            return;
        }
        if (m_profile->running()) {
            m_profile->stop();
            say(Tr("正在停止读取…"));
            return;
        }
        m_session->stop();
        say(Tr("正在停止扫描…"));
    });
    connect(m_new, &QPushButton::clicked, this, [this] { pickCommissionTarget(); });
    connect(m_exportRecords, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(this, Tr("导出记录…"), QString(),
                                                          QStringLiteral("CSV (*.csv)"));
        // An empty path means the file dialog was cancelled.
        if (!path.isEmpty()) exportRecords(path);
    });
    connect(m_overview, &QPushButton::clicked, this, [this] { openOverview(); });
    connect(m_current, &QPushButton::clicked, this, [this] { makeCurrent(); });
    connect(m_export, &QPushButton::clicked, this, [this] { pickExportFile(); });
    connect(m_saveProfile, &QPushButton::clicked, this, [this] { pickProfileFile(); });
}

// Shows the text in the message line and in a modal box, so it can still be read after the box is
// closed. When m_boxHandler is set it takes the place of the box, and no modal event loop runs.
void frmBus::box(const QString& text) {
    say(text);
    if (m_boxHandler) {
        m_boxHandler(text);
        return;
    }
    QMessageBox b(QMessageBox::Information, Title(), text, QMessageBox::Ok, this);
    b.exec();
}

void frmBus::say(const QString& text) {
    m_message->setText(text);
}

// Locks the inputs of a scan and of commissioning while a session runs, and enables Stop instead.
// The buttons that act on the selected row stay enabled, because chosen() turns them away with a
// reason while busy() holds.
void frmBus::setWorking(bool on) {
    m_start->setEnabled(!on);
    m_stop->setEnabled(on);
    m_first->setEnabled(!on);
    m_last->setEnabled(!on);
    m_new->setEnabled(!on);
    m_exportRecords->setEnabled(!on);
    for (auto& [rate, box] : m_rates) box->setEnabled(!on);
    // The loop above has just enabled each rate box. On a line whose rate is fixed at the far end,
    // refreshLine() has to narrow them to that one again.
    if (!on) refreshLine();
}

// Fits the rate boxes and the new-module tooltip to the line that is open now. A non-zero `own` is
// the one rate such a line can be scanned at: with 9600, the 9600 box is ticked and enabled and
// the others are cleared and disabled. With no open port `own` is 0, and the choice is free.
void frmBus::refreshLine() {
    cComm* c = m_main.comm ? m_main.comm() : nullptr;
    const bool open = c && c->PortOpen();
    const long own = open ? buswin::OwnRateOf(*c) : 0;
    const QString refusal = open ? Q(buswin::CommissionRefusal(*c)) : QString();
    m_new->setToolTip(refusal.isEmpty()
                          ? Tr("给一个新模块设置站地址和通信参数（线路上只能有它一个模块上电）")
                          : refusal);
    // During a run setWorking() keeps the boxes disabled, and enabling them here would undo that.
    // m_ownRate is left alone as well, so a change of line is still noticed by the next call after
    // the run.
    if (busy()) return;
    for (auto& [rate, box] : m_rates) {
        if (own) {
            box->setChecked(rate == own);
            box->setEnabled(rate == own);
            box->setToolTip(Tr("这条线路的波特率由远端决定，只能扫描 %1").arg(own));
        } else {
            if (m_ownRate) box->setChecked(true);  // every rate again, as at the start
            box->setEnabled(true);
            box->setToolTip(QString());
        }
    }
    // Kept so that the next call can tell a line that has just lost its fixed rate, where the
    // boxes are ticked again, from an ordinary refresh, which must leave the user's own ticks as
    // they are.
    m_ownRate = own;
}

// Tells the user why the open line cannot commission, in the step list and in a box, and returns
// true if it cannot. A closed port gives false here; commission() then goes on to the session's
// start() and shows whatever refusal that returns.
bool frmBus::commissionRefused() {
    cComm* c = m_main.comm ? m_main.comm() : nullptr;
    const QString why = c && c->PortOpen() ? Q(buswin::CommissionRefusal(*c)) : QString();
    if (why.isEmpty()) return false;
    m_steps->clear();
    m_steps->addItem(why);
    box(why);
    return true;
}

// The port may have been opened, closed or changed while this window was hidden.
void frmBus::showEvent(QShowEvent* event) {
    refreshLine();
    QWidget::showEvent(event);
}

void frmBus::changeEvent(QEvent* event) {
    // Back from the main window, the port may have been opened on another line.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) refreshLine();
    QWidget::changeEvent(event);
}

void frmBus::startScan() {
    // Must come before the boxes are read, so that the ticks belong to the line open now.
    refreshLine();
    std::vector<long> rates;
    for (auto& [rate, box] : m_rates)
        if (box->isChecked()) rates.push_back(rate);
    const int first = m_first->value();
    const int last = m_last->value();
    m_table->setRowCount(0);
    // One step per station, both ends included: 10 to 20 gives 11. If the last station is below
    // the first, the count would be zero or negative, so it is held at 1; the two numbers go to
    // start() unchanged, and it answers for the range.
    m_progress->setRange(0, std::max(1, last - first + 1));
    m_progress->setValue(0);
    m_asking->clear();
    // The returned text is the reason for a refusal; empty means the scan has begun. Only then are
    // the controls locked, since a refused start is not followed here by any call that would
    // release them.
    const std::string refused = m_session->start(first, last, std::move(rates));
    if (!refused.empty()) {
        box(Q(refused));
        return;
    }
    setWorking(true);
    say(Tr("正在扫描…"));
}

void frmBus::progress(const buswin::ScanProgress& p) {
    // A fast line asks a station every few milliseconds: the bar and the line are redrawn at a
    // pace the eye can follow, not once per station, so that drawing never slows the scan.
    if (m_progressPace->isActive()) {
        // Overwrites a report that is still waiting, so the timer draws the newest one and skips
        // those between.
        m_pendingProgress = p;
        return;
    }
    showProgress(p);
    m_progressPace->start();
}

void frmBus::showProgress(const buswin::ScanProgress& p) {
    const int first = m_first->value();
    // Station 0 is the roll call and has no place on the bar. Without this case the value would be
    // negative, which QProgressBar ignores, and the bar would stay where it was.
    if (p.station == 0) {
        m_progress->setValue(0);
        m_asking->setText(Tr("%1：地址 0 点名，已找到 %2").arg(LineShort(p.line)).arg(p.found));
        return;
    }
    // Counts the stations before the one being asked: from station 10, asking 13 gives 3.
    m_progress->setValue(p.station - first);
    // Milliseconds are rounded up to whole seconds: 1200 shows 2, 1 shows 1, and only 0 shows 0.
    m_asking->setText(Tr("%1：正在询问站 %2，已找到 %3，本速率剩余约 %4 秒")
                          .arg(LineShort(p.line))
                          .arg(p.station)
                          .arg(p.found)
                          .arg((p.msLeft + 999) / 1000));
}

// Adds the row at the end, because chosen() uses the row number as an index into the session's
// rows(). Sorting the table or removing single rows would make a selection point at another
// module.
void frmBus::found(const buswin::ScanRow& r) {
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    // In the order of Col. A collision shows a dash for ID and temperature, since no single module
    // can be named as their source.
    const QString cells[kCols] = {QString::number(r.station),
                                  QString::number(r.line.baud),
                                  QString::fromStdString(buswin::ParityText(r.line.parity)),
                                  QString::number(r.line.stopBits),
                                  r.collision ? QStringLiteral("-") : Q(r.id),
                                  r.collision ? QStringLiteral("-") : Q(r.moduleTemp),
                                  r.collision ? Tr("冲突") : Tr("正常")};
    const QString tip =
        r.collision ? Tr("站 %1 在 %2 的应答校验失败或互相矛盾：可能有两个模块使用同一地址。")
                              .arg(r.station)
                              .arg(LineShort(r.line)) +
                          Tr("请只给其中一个模块上电，再改它的站地址。")
                    : QString();
    for (int c = 0; c < kCols; ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        if (r.collision) {
            item->setBackground(kCollision);
            item->setToolTip(tip);
        }
        // The table takes ownership of the item and deletes it when the rows are cleared.
        m_table->setItem(row, c, item);
    }
    if (r.collision) say(tip);
}

void frmBus::finished(const buswin::ScanEnd& e) {
    // Both are dropped before the final text is set. A report left over from this scan could
    // otherwise be drawn when the timer first fires in the next one.
    m_progressPace->stop();
    m_pendingProgress.reset();
    setWorking(false);
    // Filled however the scan ended; the text below tells whether it was completed, stopped or
    // broken off.
    m_progress->setValue(m_progress->maximum());
    QString text;
    // Port trouble is tested before a stop, so it is the one reported when both are set.
    if (e.portError || e.portClosed)
        text = Tr("串口出错或已关闭，扫描中止。");
    else if (e.stopped)
        text = Tr("扫描已停止。");
    else
        text = Tr("扫描完成。");
    text += Tr("找到 %1 个模块，%2 处冲突。").arg(e.modules).arg(e.collisions);
    if (e.lineBack) text += Tr("串口已回到 %1。").arg(LineShort(e.line));
    m_asking->clear();
    say(text);
}

// Returns -1 when no row is selected; chosen() tests for it before using the number as an index.
int frmBus::selectedRow() const {
    const auto rows = m_table->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

void frmBus::selectRow(int row) {
    m_table->selectRow(row);
}

// Finds the module of the selected row, or tells the user what stands in the way and returns null,
// so callers need no message of their own. No selection, a collision and a running session are all
// turned away. The pointer leads into the scan session's rows; use it at once and fetch it again
// after anything that could start a new scan.
const buswin::ScanRow* frmBus::chosen() {
    const int row = selectedRow();
    const auto& rows = m_session->rows();
    if (row < 0 || row >= static_cast<int>(rows.size())) {
        box(Tr("请先在结果中选择一个模块"));
        return nullptr;
    }
    if (rows[static_cast<std::size_t>(row)].collision) {
        box(Tr("这个地址上有两个模块（冲突），无法单独打开"));
        return nullptr;
    }
    if (busy()) {
        box(busyText());
        return nullptr;
    }
    return &rows[static_cast<std::size_t>(row)];
}

// Makes sure the port is open at the settings this module was found with, and asks before changing
// them. Baud rate, parity and stop bits must all agree for the port to be left as it is. On false
// the user has already been told why, so the caller just returns.
bool frmBus::lineMatches(const buswin::ScanRow& r) {
    cComm* c = m_main.comm ? m_main.comm() : nullptr;
    if (!c || !c->PortOpen()) {
        box(Q(KV52_TR_NOOP("串口未打开!")));
        return false;
    }
    const bus::LineSettings open = c->Line();
    if (open.baud == r.line.baud && open.stopBits == r.line.stopBits &&
        open.parity == r.line.parity)
        return true;
    const QString question = Tr("站 %1 的模块使用 %2，串口现在是 %3。按 %2 重新打开串口？")
                                 .arg(r.station)
                                 .arg(LineShort(r.line))
                                 .arg(LineShort(open));
    bool yes = false;
    // m_askHandler, when set, answers in place of the modal question, as m_boxHandler does for
    // box().
    if (m_askHandler) {
        yes = m_askHandler(question);
    } else {
        yes = QMessageBox::question(this, Title(), question) == QMessageBox::Yes;
    }
    if (!yes) {
        say(Tr("串口未改变"));
        return false;
    }
    if (m_main.reopenAt) m_main.reopenAt(r.line);
    // Fetched again, because the pointer taken before the reopening may no longer be the current
    // port.
    c = m_main.comm ? m_main.comm() : nullptr;
    const bool ok = c && c->PortOpen() && c->Line().baud == r.line.baud;
    if (!ok) box(Tr("无法按 %1 重新打开串口").arg(LineShort(r.line)));
    return ok;
}

// The overview is asked for only after lineMatches() agrees, since the module is reached over the
// main window's port and would not answer at other settings.
void frmBus::openOverview() {
    const buswin::ScanRow* r = chosen();
    if (!r || !lineMatches(*r)) return;
    if (m_main.openOverview) m_main.openOverview(r->station);
    say(Tr("已在全部通道窗口打开站 %1").arg(r->station));
}

// Only the station number is handed over; by then lineMatches() has dealt with the line settings.
void frmBus::makeCurrent() {
    const buswin::ScanRow* r = chosen();
    if (!r || !lineMatches(*r)) return;
    if (m_main.setStation) m_main.setStation(r->station);
    say(Tr("主窗口的站地址已设为 %1").arg(r->station));
}

// Shared by both CSV exports. A write that takes fewer bytes than given counts as a failure, just
// like a failed open. The file is not opened in text mode, so line ends go out exactly as the text
// has them.
bool frmBus::writeFile(const QString& path, const std::string& text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size())) {
        box(Tr("无法写入文件 %1").arg(path));
        return false;
    }
    say(Tr("结果已导出到 %1").arg(path));
    return true;
}

// Does not ask busy(): during a scan it writes the rows the session holds at that moment.
bool frmBus::exportCsv(const QString& path) {
    return writeFile(path, buswin::ScanCsv(m_session->rows()));
}

// The records come from the commissioning session, not from the table, so clearing the table for a
// new scan does not touch them.
bool frmBus::exportRecords(const QString& path) {
    return writeFile(path, buswin::RecordCsv(m_commission->records()));
}

void frmBus::pickExportFile() {
    const QString path = QFileDialog::getSaveFileName(this, Tr("导出结果…"), QString(),
                                                      QStringLiteral("CSV (*.csv)"));
    if (!path.isEmpty()) exportCsv(path);
}

bool frmBus::busy() const {
    return m_session->running() || m_commission->running() || m_profile->running();
}

// Empty when nothing runs. The profile read has its own wording; the scan's wording is used for
// the other sessions.
QString frmBus::busyText() const {
    if (m_profile->running()) return Tr("正在读取模块的配置，请先停止");
    return busy() ? Tr("扫描正在进行，请先停止") : QString();
}

void frmBus::pickProfileFile() {
    const buswin::ScanRow* r = chosen();
    if (!r) return;
    const QString path = QFileDialog::getSaveFileName(
        this, Tr("保存配置…"), QStringLiteral("kv52-station%1.json").arg(r->station),
        QStringLiteral("KV52 profile (*.json)"));
    // `r` served only for the suggested file name. saveProfile() calls chosen() again, so the
    // selection and busy() are checked anew after the file dialog.
    if (!path.isEmpty()) saveProfile(path);
}

// Starts reading the selected module's settings; true means only that the reading has begun, and
// profileSaved() reports how it ended. There is no lineMatches() here: the session is given the
// whole row, with the module's own line settings, and says at the end whether the port was set
// back.
bool frmBus::saveProfile(const QString& path) {
    const buswin::ScanRow* r = chosen();
    if (!r) return false;
    profile::Meta meta;
    meta.saved = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
    meta.tool = "kv52";
    const std::string refused = m_profile->start(*r, path.toStdString(), std::move(meta));
    if (!refused.empty()) {
        box(Q(refused));
        return false;
    }
    setWorking(true);
    // An empty bar until the first profileProgress() brings the real total.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    say(Tr("正在按 %1 读取站 %2 的全部设置…").arg(LineShort(r->line)).arg(r->station));
    return true;
}

void frmBus::profileProgress(const buswin::ProfileProgress& p) {
    // A total of 0 is raised to 1, so that the bar does not turn into a busy indicator.
    m_progress->setRange(0, static_cast<int>(std::max<std::size_t>(1, p.total)));
    m_progress->setValue(static_cast<int>(p.done));
    m_asking->setText(Tr("读取配置：%1 / %2 次读取").arg(p.done).arg(p.total));
}

namespace {

// Words for the reply that made a profile read fail. Ok gives an empty text, and so would an
// outcome added to the enum without a case here.
QString FailureText(const bus::Reply& r) {
    switch (r.outcome) {
        case bus::Outcome::NoReply:
            return Tr("无应答");
        case bus::Outcome::Exception:
            return Tr("异常应答 %1").arg(static_cast<int>(r.exceptionCode));
        case bus::Outcome::BadReply:
            return Tr("错误应答 (%1)").arg(QString::fromStdString(r.detail));
        case bus::Outcome::PortError:
            return Tr("串口错误 (%1)").arg(QString::fromStdString(r.detail));
        case bus::Outcome::Ok:
            break;
    }
    return {};
}

}  // namespace

void frmBus::profileSaved(const buswin::ProfileEnd& e) {
    setWorking(false);
    m_asking->clear();
    const QString path = QString::fromStdString(e.path);
    QString text;
    // Only Saved clears this, so a kind added later counts as a failure until its case says
    // otherwise.
    bool failed = true;
    switch (e.kind) {
        case buswin::ProfileEnd::Saved:
            failed = false;
            m_progress->setValue(m_progress->maximum());
            text = Tr("站 %1 的配置已保存到 %2（%3 个值）。")
                       .arg(e.station)
                       .arg(path)
                       .arg(static_cast<qulonglong>(e.values));
            // The save succeeded, but some values have no form in the file; they are named so that
            // the user does not take the file for complete.
            if (!e.skipped.empty()) {
                QStringList left;
                for (const std::string& k : e.skipped) left << QString::fromStdString(k);
                text += Tr("文件无法表示、未保存的值：%1。").arg(left.join(QStringLiteral(", ")));
            }
            break;
        case buswin::ProfileEnd::LineRefused:
            text = Tr("串口无法切换到 %1，没有读取站 %2。")
                       .arg(LineShort(e.moduleLine))
                       .arg(e.station);
            break;
        case buswin::ProfileEnd::ReadFailed:
            text = Tr("按 %1 读取站 %2 失败：%3。")
                       .arg(LineShort(e.moduleLine))
                       .arg(e.station)
                       .arg(FailureText(e.reply));
            break;
        case buswin::ProfileEnd::SaveFailed:
            text = Tr("无法保存配置文件：%1。").arg(Q(e.error));
            break;
        case buswin::ProfileEnd::Stopped:
            text = Tr("读取配置已停止。");
            break;
        case buswin::ProfileEnd::PortClosed:
            text = Tr("串口出错或已关闭，读取配置中止。");
            break;
    }
    if (failed) text += Tr("文件 %1 没有改变。").arg(path);
    if (e.lineBack) text += Tr("串口已回到 %1。").arg(LineShort(e.line));
    // A failure the user asked for (a stop) is said in the window only; others in a box too.
    if (failed && e.kind != buswin::ProfileEnd::Stopped)
        box(text);
    else
        say(text);
}

void frmBus::pickCommissionTarget() {
    if (busy()) {
        box(busyText());
        return;
    }
    // commission() makes the same check, but asking here spares the user from filling in a dialog
    // that could lead nowhere.
    if (commissionRefused()) return;
    QDialog d(this);
    d.setWindowTitle(Tr("新模块…"));
    auto* form = new QFormLayout(&d);
    auto* station = new QSpinBox(&d);
    station->setObjectName(QStringLiteral("spnTarget"));
    station->setRange(regs::kStationMin, regs::kStationMax);
    // Stations given out through this window count as taken along with those in the scan's rows,
    // because a scan made before the commissioning does not show them.
    std::vector<int> done;
    for (const buswin::CommissionRecord& r : m_commission->records()) done.push_back(r.station);
    const int next = buswin::NextFreeStation(m_session->rows(), done);
    // NextFreeStation() gives 0 when it has nothing to offer; the box then starts at the lowest
    // station.
    station->setValue(next ? next : regs::kStationMin);
    station->setAccessibleName(Tr("目标站地址"));
    auto* rate = new QComboBox(&d);
    rate->setAccessibleName(Tr("波特率"));
    // The rate is stored as item data and read back from there on acceptance, so it never has to
    // be parsed from the caption.
    for (long r : bus::ModuleRates()) rate->addItem(QString::number(r), QVariant::fromValue(r));
    rate->setCurrentText(QStringLiteral("9600"));
    auto* parity = new QComboBox(&d);
    parity->setAccessibleName(Tr("校验"));
    // The index of the chosen item is cast straight to bus::Parity below, so these entries must
    // keep the order of that enum.
    parity->addItems({QStringLiteral("None"), QStringLiteral("Odd"), QStringLiteral("Even")});
    auto* stop = new QComboBox(&d);
    stop->setAccessibleName(Tr("停止位"));
    stop->addItems({QStringLiteral("1"), QStringLiteral("2")});
    form->addRow(Tr("目标站地址"), station);
    form->addRow(Tr("波特率"), rate);
    form->addRow(Tr("校验"), parity);
    form->addRow(Tr("停止位"), stop);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    if (d.exec() != QDialog::Accepted) return;
    bus::CommissionTarget t;
    t.station = station->value();
    t.line.baud = rate->currentData().toLongLong();
    t.line.parity = static_cast<bus::Parity>(parity->currentIndex());
    t.line.stopBits = stop->currentIndex() == 1 ? 2 : 1;
    commission(t);
}

// Asks for confirmation and starts setting up the new module. It checks busy() and the line
// itself, so it does not depend on the dialog having done so. True means the session has started;
// commissionStep() then follows its progress and commissionEnded() gives the result.
bool frmBus::commission(const bus::CommissionTarget& target) {
    if (busy()) {
        box(busyText());
        return false;
    }
    if (commissionRefused()) return false;
    const QString question =
        Tr("线路上只能有新模块一个模块上电（其它模块请断电）。将它设为站 %1, %2？")
            .arg(target.station)
            .arg(LineShort(target.line));
    const bool yes = m_askHandler
                         ? m_askHandler(question)
                         : QMessageBox::question(this, Title(), question) == QMessageBox::Yes;
    if (!yes) {
        say(Tr("未写入任何内容"));
        return false;
    }
    // Cleared only after a yes, so that declining leaves the steps of the previous run on view.
    m_steps->clear();
    const std::string refused = m_commission->start(target);
    if (!refused.empty()) {
        box(Q(refused));
        return false;
    }
    setWorking(true);
    say(Tr("正在点名：查找线路上的模块…"));
    return true;
}

// Turns each event of the session into one line, added to the step list and repeated in the
// message line. The list keeps the history, while the message line shows just the latest step.
void frmBus::commissionStep(const bus::CommissionEvent& e) {
    QString text;
    switch (e.kind) {
        case bus::CommissionEvent::AnswersAt:
            text = Tr("模块在 %1 以站 %2 应答，直接设置").arg(LineShort(e.line)).arg(e.station);
            break;
        case bus::CommissionEvent::PowerUpsNeeded:
            text = Tr("尝试全部设置需要上电 %1 次").arg(e.count);
            break;
        case bus::CommissionEvent::SwitchOn: {
            QStringList settings;
            // Each setting reads as baud rate and stop bits, such as 9600/1, joined by commas. The
            // wait is rounded up to whole seconds: 30500 ms shows 31.
            for (const bus::BusSetting& b : e.settings)
                settings << QStringLiteral("%1/%2").arg(b.baud).arg(b.stopBits);
            text = Tr("请现在给新模块上电：上电后 2 秒内以 %1 发送复位，最多等 %2 秒")
                       .arg(settings.join(QStringLiteral(", ")))
                       .arg((e.waitMs + 999) / 1000);
            break;
        }
        case bus::CommissionEvent::ResetTaken:
            text = Tr("模块在 %1 接受了复位：站 %2, %3")
                       .arg(LineShort(e.line))
                       .arg(regs::kResetStation)
                       .arg(LineShort(regs::kResetLine));
            break;
        case bus::CommissionEvent::AnswersAfterWindow:
            text = Tr("模块在 %1 拒绝复位，以站 %2 应答").arg(LineShort(e.line)).arg(e.station);
            break;
        case bus::CommissionEvent::NoEchoInGroup:
            text = Tr("这一组设置没有模块接受复位：请给新模块断电，再上电");
            break;
        case bus::CommissionEvent::Restarting:
            // The new station and line are taken from the session's target, which
            // commissionEnded() reads as well.
            text = Tr("新设置已写入，模块正在以站 %1, %2 重启")
                       .arg(m_commission->target().station)
                       .arg(LineShort(m_commission->target().line));
            break;
    }
    m_steps->addItem(text);
    m_steps->scrollToBottom();
    say(text);
}

void frmBus::commissionEnded(const buswin::CommissionEnd& e) {
    setWorking(false);
    const bus::CommissionResult& r = e.result;
    const bus::CommissionTarget& target = m_commission->target();
    QString text;
    // States what the module was left with, the later write first: once the new settings are
    // written, the reset that may have come before them no longer matters. It is added to each
    // result except Done, so that after a failure the user knows where to look for the module.
    const QString written = e.settingsWritten ? Tr("新设置已写入，模块已重启。")
                            : e.resetWritten  ? Tr("模块已复位为站 %1, %2。")
                                                   .arg(regs::kResetStation)
                                                   .arg(LineShort(regs::kResetLine))
                                             : Tr("未写入任何内容。");
    switch (r.kind) {
        case bus::CommissionResult::Done:
            text = Tr("模块已设为站 %1, %2").arg(target.station).arg(LineShort(target.line));
            break;
        case bus::CommissionResult::StationTaken:
            text = Tr("站 %1 已有模块应答：请选择另一个站地址。").arg(target.station) + written;
            break;
        case bus::CommissionResult::SeveralModules: {
            QStringList found;
            // Lists who answered: the first value of the answer's block, or 0 if the block is
            // empty, then "@" and the line settings. A collision has its own word in place of the
            // number.
            for (const bus::RollCallAnswer& a : r.modules)
                found << (a.collision ? Tr("冲突")
                                      : QString::number(a.block.empty() ? 0 : a.block[0])) +
                             QStringLiteral("@") + LineShort(a.line);
            text = Tr("点名时不止一个模块应答（%1）：只能给新模块上电。")
                       .arg(found.join(QStringLiteral(", "))) +
                   written;
            break;
        }
        case bus::CommissionResult::NoModule:
            text = Tr("%1 秒内没有模块出现。").arg((r.waitMs + 999) / 1000) + written;
            break;
        case bus::CommissionResult::WindowMissed:
            text = Tr("模块已上电，但没有接受复位，也读不到它。") + written;
            break;
        case bus::CommissionResult::NotConfirmed:
            text = Tr("模块在新设置下没有应答。") + written;
            break;
        case bus::CommissionResult::Failed:
            text = Tr("写入失败。") + written;
            break;
        case bus::CommissionResult::Interrupted:
            // Two causes share this kind: the port went away, or the user cancelled.
            text = (e.portClosed ? Tr("串口出错或已关闭，设置中止。") : Tr("已取消。")) + written;
            break;
    }
    if (e.lineBack) text += Tr("串口已回到 %1。").arg(LineShort(e.line));
    m_steps->addItem(text);
    say(text);
}

// Each session is told to end, whether or not it is running.
void frmBus::closeEvent(QCloseEvent* event) {
    // The line is handed back at once: the work is dropped and the port set back.
    m_commission->drop();
    m_profile->cancel();
    m_session->cancel();
    // Releases the controls here without waiting for an end callback, so that the window is ready
    // for use when shown again.
    setWorking(false);
    QWidget::closeEvent(event);
}

}  // namespace kv52
