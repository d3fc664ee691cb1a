/*
 * Builds the window of all channels and connects its widgets to an OverviewSession that does the
 * reading, writing and polling. A button press checks the station text and calls the session,
 * which answers with a reason when it refuses and an empty string when it accepts. Results come
 * back through the session's callbacks: a reading goes to the trend store, the chart, the tables
 * and the open log, while changed cells mark the tables for a delayed refresh. The session has to
 * exist before the layout, and the named widgets before wire() looks them up. Closing during a
 * request hides the window and finishes once the session is idle.
 */
#include "app/frm_overview.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>

#include "app/frm_main.h"
#include "app/overview_model.h"
#include "app/translation.h"
#include "app/trend_chart.h"
#include "module/profile.h"

namespace kv52 {

namespace {

// Texts from the toolkit-free session (messages, cell texts, list entries) in the window's
// language.
QString Q(const std::string& s) {
    return TrCore(s);
}

// The object name is the key by which wire() finds the button again, so a name changed here has to
// change there too, or the button is left without a handler.
QPushButton* Button(QWidget* parent, const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
}

// CH1 to CH4 start out ticked and drawn; the remaining channels start hidden.
constexpr int kTrendChannelsTicked = 4;
// At the line's fastest rate readings come every few ms; the tables are refreshed at most ten
// times a second.
constexpr int kTableRefreshMs = 100;

}  // namespace

QString frmOverview::Title() {
    return Tr("全部通道 - KV52");
}

// QRect::right() is the last column inside the rectangle, hence the + 1 for an edge. On a screen
// 1920 wide, with this window 1120 wide and the other 600 wide at x = 100, the right side fits:
// 700 + 1120 = 1820. With the other at x = 500 neither side fits, so it moves to (1920 - 600 -
// 1120) / 2 = 100 and this window goes to 700.
void frmOverview::placeBeside(QWidget& other) {
    const QRect o = other.frameGeometry();
    const QScreen* s = other.screen();
    const QRect room = s ? s->availableGeometry() : QRect(o.topLeft(), QSize(4096, 4096));
    const int w = frameGeometry().width();
    const int top = std::max(room.top(), o.top());
    if (o.right() + 1 + w <= room.right() + 1) {
        move(o.right() + 1, top);
    } else if (o.left() - w >= room.left()) {
        move(o.left() - w, top);
    } else {
        const int left = room.left() + std::max(0, (room.width() - o.width() - w) / 2);
        other.move(left, o.top());
        // Where the two do not fit together, the right edge of the screen wins and the windows
        // overlap: with 1600 columns the other goes to 0 and this one to 1600 - 1120 = 480 rather
        // than 600.
        move(std::min(left + o.width(), room.right() + 1 - w), top);
    }
}

// The initialisers follow the declaration order in the class: m_line takes the link's comm
// function, the tick counter and the engine timer, so these come before it. The session is made in
// the body, since its callbacks use m_line.
frmOverview::frmOverview(MainLink link, QWidget* parent)
    : QWidget(parent, Qt::Window),
      m_main(std::move(link)),
      m_engineTimer(this, QStringLiteral("overviewEngineTimer")),
      m_pollTimer(this, QStringLiteral("overviewPollTimer")),
      m_line(m_main.comm, m_ticks, m_engineTimer) {
    setObjectName(QStringLiteral("frmOverview"));
    setWindowTitle(Title());
    setFont(frmMain::SongTi(9));
    m_session = std::make_unique<overview::OverviewSession>(overview::OverviewSession::Deps{
        m_line, m_pollTimer, m_ticks, [] { return std::chrono::system_clock::now(); },
        [this] {
            // The line's own reason comes first; the main window is asked only when the line gives
            // none. busyElsewhere and holdMain may be left empty in the link.
            const std::string closed = m_line.closedText();
            if (!closed.empty()) return closed;
            return m_main.busyElsewhere ? m_main.busyElsewhere() : std::string();
        },
        [this] { return m_line.line(); },
        [this](bool on) {
            // Taking and releasing the line go the same way: the borrowed line is told first, then
            // the main window, so its commands are held back for as long as the session holds the
            // line.
            m_line.hold(on);
            if (m_main.holdMain) m_main.holdMain(on);
        }});
    // The table models and the status text made in the layout read the session, so it has to exist
    // by now.
    buildLayout();
    wire();
    resize(1120, 780);
}

frmOverview::~frmOverview() {
    // The session calls back into the widgets and the line; it goes first.
    m_session.reset();
    m_log.close();
}

void frmOverview::buildLayout() {
    auto* top = new QHBoxLayout;
    auto* stationLabel = new QLabel(Tr("站地址"), this);
    // An empty station text from the main window is replaced by 1.
    m_station = new QLineEdit(Q(m_main.station.empty() ? "1" : m_main.station), this);
    m_station->setObjectName(QStringLiteral("txtStation"));
    m_station->setMaximumWidth(60);
    m_station->setAccessibleName(Tr("站地址"));
    stationLabel->setBuddy(m_station);
    top->addWidget(stationLabel);
    top->addWidget(m_station);
    top->addWidget(Button(this, "cmdReadAll", Tr("读取全部")));
    top->addWidget(Button(this, "cmdWrite", Tr("写入修改")));
    top->addWidget(Button(this, "cmdSaveProfile", Tr("保存配置…")));
    top->addWidget(Button(this, "cmdLoadProfile", Tr("载入配置…")));
    top->addSpacing(16);
    auto* intervalLabel = new QLabel(Tr("间隔"), this);
    m_interval = new QDoubleSpinBox(this);
    m_interval->setObjectName(QStringLiteral("spnInterval"));
    // The scheduler counts in milliseconds and the box shows seconds, so the limits and the
    // default are divided by 1000 here and multiplied back when polling starts.
    m_interval->setRange(overview::PollScheduler::kMinIntervalMs / 1000.0,
                         overview::PollScheduler::kMaxIntervalMs / 1000.0);
    m_interval->setDecimals(1);
    m_interval->setSingleStep(0.1);
    m_interval->setValue(overview::PollScheduler::kDefaultIntervalMs / 1000.0);
    m_interval->setSuffix(QStringLiteral(" s"));
    m_interval->setAccessibleName(Tr("监视间隔(秒)"));
    intervalLabel->setBuddy(m_interval);
    m_fast = new QCheckBox(Tr("尽快"), this);
    m_fast->setObjectName(QStringLiteral("chkFast"));
    m_fast->setToolTip(Tr("线路允许的最快速度"));
    top->addWidget(intervalLabel);
    top->addWidget(m_interval);
    top->addWidget(m_fast);
    m_start = Button(this, "cmdStartPoll", Tr("开始监视"));
    m_stop = Button(this, "cmdStopPoll", Tr("停止监视"));
    m_stop->setEnabled(false);
    top->addWidget(m_start);
    top->addWidget(m_stop);
    top->addSpacing(16);
    top->addWidget(Button(this, "cmdLog", Tr("记录到文件…")));
    m_stopLog = Button(this, "cmdStopLog", Tr("停止记录"));
    m_stopLog->setEnabled(false);
    top->addWidget(m_stopLog);
    top->addStretch(1);

    // Two shapes of table over one session: an edit in either ends up in the same set of changes
    // that the write button sends.
    m_channels = new OverviewTableModel(*m_session, OverviewTableModel::Shape::Channels, this);
    m_module = new OverviewTableModel(*m_session, OverviewTableModel::Shape::Module, this);
    // A view does not take ownership of its delegate, so one delegate owned by the window can
    // serve both tables.
    auto* delegate = new OverviewDelegate(this);
    m_channelView = new QTableView(this);
    m_channelView->setObjectName(QStringLiteral("tblChannels"));
    m_channelView->setAccessibleName(Tr("全部通道"));
    m_channelView->setModel(m_channels);
    m_channelView->setItemDelegate(delegate);
    m_channelView->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_channelView->verticalHeader()->setDefaultSectionSize(20);
    // A single click just selects; typing on a selected cell starts an edit without a double
    // click.
    m_channelView->setEditTriggers(QAbstractItemView::DoubleClicked |
                                   QAbstractItemView::EditKeyPressed |
                                   QAbstractItemView::AnyKeyPressed);
    m_moduleView = new QTableView(this);
    m_moduleView->setObjectName(QStringLiteral("tblModule"));
    m_moduleView->setAccessibleName(Tr("模块参数"));
    m_moduleView->setModel(m_module);
    m_moduleView->setItemDelegate(delegate);
    m_moduleView->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_moduleView->setEditTriggers(m_channelView->editTriggers());
    m_moduleView->setMaximumWidth(230);
    // One literal: the translation's collector takes a text from a single literal.
    // clang-format off
    auto* note = new QLabel(Tr("黄色：已修改  绿色：已确认\n橙色：读回不同  红色：写入失败\n站地址、波特率、校验、停止位\n在模块重启后生效"), this);
    // clang-format on
    note->setWordWrap(true);
    auto* right = new QVBoxLayout;
    right->addWidget(m_moduleView, 1);
    right->addWidget(note);
    auto* tables = new QHBoxLayout;
    tables->addWidget(m_channelView, 1);
    tables->addLayout(right);
    auto* tablesBox = new QWidget(this);
    tablesBox->setLayout(tables);
    tables->setContentsMargins(0, 0, 0, 0);

    m_chart = new TrendChart(m_trend, this);
    m_trendChannels = new QListWidget(this);
    m_trendChannels->setObjectName(QStringLiteral("lstTrendChannels"));
    m_trendChannels->setAccessibleName(Tr("趋势图通道"));
    // Rows are added in channel order and the list is not sorted, so row number and channel index
    // are the same; the itemChanged handler relies on that. That handler is not connected yet, so
    // the chart is told here which channels to show.
    for (int ch = 0; ch < overview::kChannels; ++ch) {
        auto* it = new QListWidgetItem(QStringLiteral("CH%1").arg(ch + 1), m_trendChannels);
        it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
        it->setCheckState(ch < kTrendChannelsTicked ? Qt::Checked : Qt::Unchecked);
        m_chart->setChannelShown(ch, ch < kTrendChannelsTicked);
    }
    m_trendChannels->setMaximumWidth(90);
    auto* pause = Button(this, "cmdPause", Tr("暂停"));
    pause->setCheckable(true);
    auto* chartButtons = new QVBoxLayout;
    chartButtons->addWidget(pause);
    chartButtons->addWidget(Button(this, "cmdZoomReset", Tr("缩放复位")));
    chartButtons->addWidget(Button(this, "cmdExportPng", Tr("导出PNG…")));
    chartButtons->addStretch(1);
    auto* chartRow = new QHBoxLayout;
    chartRow->addWidget(m_trendChannels);
    chartRow->addWidget(m_chart, 1);
    chartRow->addLayout(chartButtons);
    chartRow->setContentsMargins(0, 0, 0, 0);
    auto* chartBox = new QWidget(this);
    chartBox->setLayout(chartRow);

    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(tablesBox);
    split->addWidget(chartBox);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("lblMessage"));
    m_message->setAccessibleName(Tr("消息"));
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("lblStatus"));
    m_status->setAccessibleName(Tr("通信状态"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_logState = new QLabel(Tr("未记录"), this);
    m_logState->setObjectName(QStringLiteral("lblLog"));
    m_logState->setAccessibleName(Tr("记录状态"));

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_status, 1);
    bottom->addWidget(m_logState);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(split, 1);
    layout->addWidget(m_message);
    layout->addLayout(bottom);
    // Needs m_status and the session, and fills the line before the status timer first fires.
    updateStatus();
}

void frmOverview::wire() {
    // Looks a button up by its object name and connects its click, with the window as context, so
    // the handler goes when the window does.
    auto click = [this](const char* name, auto fn) {
        connect(findChild<QPushButton*>(QString::fromLatin1(name)), &QPushButton::clicked, this,
                fn);
    };
    click("cmdReadAll", [this] {
        // station() has already told the user about a bad address, so an empty result needs no
        // second message.
        if (const auto s = station()) {
            const std::string why = m_session->readAll(*s);
            if (!why.empty()) box(Q(why));
        }
    });
    click("cmdWrite", [this] {
        if (const auto s = station()) {
            const std::string why = m_session->writeChanges(*s);
            if (!why.empty()) box(Q(why));
        }
    });
    click("cmdStartPoll", [this] {
        const auto s = station();
        if (!s) return;
        // Adding 0.5 before the cut rounds to the nearest millisecond: a box value held as
        // 0.2999999 s gives 300 and not 299.
        const int ms = m_fast->isChecked() ? overview::PollScheduler::kAsFastAsPossible
                                           : static_cast<int>(m_interval->value() * 1000 + 0.5);
        m_session->resetCounters();
        const std::string why = m_session->startPolling(*s, ms);
        if (!why.empty()) {
            box(Q(why));
            return;
        }
        // The buttons change over only after the session has accepted the start; a refusal leaves
        // Start available.
        m_start->setEnabled(false);
        m_stop->setEnabled(true);
        say(Tr("正在监视…"));
    });
    click("cmdStopPoll", [this] {
        m_session->stopPolling();
        m_start->setEnabled(true);
        m_stop->setEnabled(false);
        say(Tr("监视已停止"));
    });
    click("cmdSaveProfile", [this] {
        const QString path =
            QFileDialog::getSaveFileName(this, Tr("保存配置"), QStringLiteral("kv52-profile.json"),
                                         QStringLiteral("KV52 profile (*.json)"));
        // An empty path means the dialog was cancelled. The other file dialogs in this window are
        // treated the same way.
        if (!path.isEmpty()) saveProfile(path);
    });
    click("cmdLoadProfile", [this] {
        const QString path = QFileDialog::getOpenFileName(this, Tr("载入配置"), QString(),
                                                          QStringLiteral("KV52 profile (*.json)"));
        if (!path.isEmpty()) loadProfile(path);
    });
    click("cmdLog", [this] { pickLogFile(); });
    click("cmdStopLog", [this] { stopLog(); });
    click("cmdZoomReset", [this] { m_chart->resetZoom(); });
    click("cmdExportPng", [this] {
        const QString path = QFileDialog::getSaveFileName(
            this, Tr("导出PNG"), QStringLiteral("trend.png"), QStringLiteral("PNG (*.png)"));
        if (!path.isEmpty() && !exportPng(path)) box(Tr("无法保存 ") + path);
    });
    auto* pause = findChild<QPushButton*>(QStringLiteral("cmdPause"));
    connect(pause, &QPushButton::toggled, this, [this, pause](bool on) {
        m_chart->setPaused(on);
        pause->setText(on ? Tr("继续") : Tr("暂停"));
    });
    connect(m_trendChannels, &QListWidget::itemChanged, this, [this](QListWidgetItem* it) {
        m_chart->setChannelShown(m_trendChannels->row(it), it->checkState() == Qt::Checked);
    });

    m_channels->onRefused = m_module->onRefused = [this](const QString& t) { box(t); };
    // Single shot, so a burst of changes ends in one refresh.
    m_tableTimer = new QTimer(this);
    m_tableTimer->setSingleShot(true);
    m_tableTimer->setInterval(kTableRefreshMs);
    connect(m_tableTimer, &QTimer::timeout, this, [this] { refreshTables(); });
    // A timer already running is left alone: starting it again at each change would push the
    // refresh back for as long as changes keep coming. The table is therefore at most about 100 ms
    // behind the first change, unless readings restart the timer, and those refresh the tables
    // themselves.
    m_session->onCellsChanged = [this] {
        m_allDirty = true;
        if (!m_tableTimer->isActive()) m_tableTimer->start();
    };
    m_session->onMessage = [this](const std::string& m) { say(Q(m)); };
    m_session->onReading = [this](overview::WallTime t, const overview::Temperatures& v) {
        reading(t, v);
    };
    m_session->onStatus = [this] {
        updateStatus();
        // The second half of closing: closeEvent() has hidden the window and set m_closing. The
        // zero timer lets the session return from this callback before close() shuts it down.
        if (m_closing && !m_session->working()) QTimer::singleShot(0, this, [this] { close(); });
    };
    // The status text depends on the current tick as well as on the counters, so it is renewed
    // twice a second even when the session reports nothing.
    m_statusTimer = new QTimer(this);
    m_statusTimer->setInterval(500);
    connect(m_statusTimer, &QTimer::timeout, this, [this] { updateStatus(); });
    m_statusTimer->start();
}

// The text goes to the message line too, where it can still be read after the box is gone. exec()
// runs its own event loop, so timers and session callbacks go on while the box is open; callers
// set their state before calling.
void frmOverview::box(const QString& text) {
    say(text);
    if (m_boxHandler) {
        m_boxHandler(text);
        return;
    }
    QMessageBox b(QMessageBox::Information, Title(), text, QMessageBox::Ok, this);
    b.exec();
}

void frmOverview::say(const QString& text) {
    m_message->setText(text);
}

// Two steps can fail, the parse and the range check, and both end in the same message. The result
// is empty then, and the caller sends nothing.
std::optional<std::uint8_t> frmOverview::station() {
    const auto v = regs::ParseDecimal(m_station->text().toStdString());
    const auto s = v ? regs::EncodeStationToken(*v) : std::nullopt;
    if (!s)
        box(Tr("站地址 无效：请输入 ") + Q(std::string(regs::kSlaveRangeText)) +
            Tr(" 之间的数值，0 为广播"));
    return s;
}

// Changed cells need both tables redrawn; a plain reading touches just the temperatures, so the
// cheaper refresh is enough. Restarting m_tablesShown here is what spaces out the refreshes made
// by reading().
void frmOverview::refreshTables() {
    if (m_allDirty) {
        m_channels->refresh();
        m_module->refresh();
    } else {
        m_channels->refreshTemperatures();
    }
    m_allDirty = false;
    m_tablesShown.start();
}

// Takes a reading from the session to the trend, the chart, the tables and, if one is open, the
// log.
void frmOverview::reading(overview::WallTime t, const overview::Temperatures& tenths) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    m_trend.append(ms, tenths);
    // A reading is handled right after the next request went out: drawing now keeps out of
    // the moment that request's answer is due. The timer shows the last readings once they
    // stop coming.
    m_chart->touch();
    // With readings every 20 ms, about every fifth one refreshes the tables directly. Each reading
    // also restarts the timer, so it fires 100 ms after the last one and shows what the direct
    // refreshes skipped. The clock is invalid until the first refresh, which lets the first
    // reading through at once.
    if (!m_tablesShown.isValid() || m_tablesShown.elapsed() >= kTableRefreshMs) refreshTables();
    m_tableTimer->start();
    if (!m_log.isOpen()) return;
    std::vector<std::optional<double>> celsius;
    // The cast keeps the 16 bits and changes only the type: -5 is passed on as 65531.
    for (const std::int16_t v : tenths)
        celsius.push_back(overview::Celsius(static_cast<std::uint16_t>(v)));
    // After a failed append the button and label are set first and the box comes last, because
    // further readings can arrive while it is open.
    if (!m_log.append(t, celsius)) {
        m_stopLog->setEnabled(false);
        m_logState->setText(Tr("记录已停止"));
        box(Tr("记录已停止：") + Q(m_log.error()) + Tr("。已写入的 ") +
            QString::number(m_log.rows()) + Tr(" 行保持完整。"));
    } else {
        m_logState->setText(Tr("记录中：%1 行").arg(m_log.rows()));
    }
}

void frmOverview::updateStatus() {
    m_status->setText(Q(m_session->counters().text(m_ticks.GetTickCount())));
}

// The suggested name carries the time down to the second, so logs started at different moments get
// different names.
void frmOverview::pickLogFile() {
    const QString path = QFileDialog::getSaveFileName(
        this, Tr("记录到文件"),
        QStringLiteral("kv52-%1.csv")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))),
        QStringLiteral("CSV (*.csv)"));
    if (!path.isEmpty()) startLog(path);
}

// The header is filled from what is known at this moment and blocks nothing: a module identifier
// not yet held is put down as 0, and so is a station text that does not parse. The text is not
// range-checked here, since logging sends nothing itself.
bool frmOverview::startLog(const QString& path) {
    overview::CsvHeader h;
    const overview::Cell& id = m_session->cell(regs::kRandomId);
    h.moduleId = id.held.value_or(0);
    const auto v = regs::ParseDecimal(m_station->text().toStdString());
    h.station = v ? static_cast<int>(*v) : 0;
    h.line = LineText(m_line.line());
    h.start = std::chrono::system_clock::now();
    if (!m_log.open(path.toStdString(), h)) {
        box(Q(m_log.error()));
        return false;
    }
    m_stopLog->setEnabled(true);
    m_logState->setText(Tr("记录中：") + path);
    return true;
}

void frmOverview::stopLog() {
    m_log.close();
    m_stopLog->setEnabled(false);
    // The row count is read after the log has been closed, so CsvLog has to keep it past close().
    m_logState->setText(Tr("记录已停止：%1 行").arg(m_log.rows()));
}

// A profile without settings means nothing has been read yet; the user is asked to read first and
// no file is written. SaveProfileFile answers with an error text, empty on success.
bool frmOverview::saveProfile(const QString& path) {
    profile::Meta meta;
    meta.saved = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
    meta.tool = "kv52";
    const profile::Profile p = m_session->profileOfModule(meta);
    if (p.settings.empty()) {
        box(Tr("请先读取全部"));
        return false;
    }
    const std::string e = profile::SaveProfileFile(path.toStdString(), profile::ToJson(p));
    if (!e.empty()) {
        box(Tr("保存配置失败: ") + Q(e));
        return false;
    }
    say(Tr("配置已保存: ") + path);
    return true;
}

// A file that cannot be loaded leaves the session untouched. Otherwise the session reports how
// many values differ from the module, and the user sends them with the write button.
bool frmOverview::loadProfile(const QString& path) {
    const profile::Loaded l = profile::LoadProfileFile(path.toStdString());
    if (!l.profile) {
        box(Tr("载入配置失败: ") + Q(l.error));
        return false;
    }
    const int differ = m_session->loadProfile(*l.profile);
    say(Tr("已载入配置: %1 个值与模块不同，按“写入修改”写入").arg(differ));
    return true;
}

bool frmOverview::exportPng(const QString& path) {
    // Draws first, so the picture does not depend on when the chart was last painted.
    m_chart->redraw();
    return m_chart->savePng(path);
}

// Can run twice for one close. If a request is in flight, the first pass ignores the event, which
// keeps the window alive, and onStatus calls close() again when the session is idle; the second
// pass shuts the session down and lets the close happen. The log is closed before either branch,
// so readings that arrive during the wait are not logged.
void frmOverview::closeEvent(QCloseEvent* event) {
    m_log.close();
    if (m_session->working()) {
        // The request in flight ends by its verdict first (within its time-out), so its reply
        // never reaches the main window's link; the window is gone from sight meanwhile.
        m_session->drain();
        m_closing = true;
        hide();
        event->ignore();
        return;
    }
    m_session->shutdown();
    QWidget::closeEvent(event);
}

}  // namespace kv52
