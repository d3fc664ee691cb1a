#include "app/frm_main.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "app/translation.h"
#include "module/register_map.h"

#ifndef KV52_MAKER_URL
#define KV52_MAKER_URL "kv52-tools.example.org"
#endif

namespace kv52 {

namespace {

QString Q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The monitor keeps its lines as text blocks; the handlers speak CR LF.
QString ToDocumentText(std::string_view s) {
    QString t = TrCore(s);
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return t;
}

QIcon WindowIcon() {
    // A small thermometer on a blue tile, drawn here so no image file is needed.
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0, 70, 170));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0.5, 0.5, 23, 23), 4, 4);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(9.5, 3, 5, 14), 2.5, 2.5);
    p.drawEllipse(QPointF(12, 18), 4.5, 4.5);
    p.setBrush(QColor(220, 30, 30));
    p.drawRect(QRectF(11, 8, 2, 9));
    p.drawEllipse(QPointF(12, 18), 3, 3);
    return QIcon(pm);
}

// The PC's rates for its own port; the module's list (`bt`) comes from the register map.
const QStringList kRates = {"300",   "600",   "1200",  "2400",  "4800",  "9600",
                            "19200", "38400", "43000", "56000", "57600", "115200"};

// The entries of one of the module's lists, as the register map defines them.
template <std::size_t N>
QStringList Entries(const std::array<std::string_view, N>& entries) {
    QStringList items;
    for (std::string_view e : entries) items << TrCore(e);
    return items;
}

}  // namespace

QString frmMain::Caption() {
    return Tr("KV52 调试软件 ") + QStringLiteral(KV52_MAKER_URL).toUpper() +
           QStringLiteral(" V" KV52_VERSION);
}

QString frmMain::ApplicationTitle() {
    return QCoreApplication::applicationName();
}

QFont frmMain::SongTi(double pointSize, bool bold) {
    QFont f;
    f.setFamilies({QStringLiteral(KV52_NO_TR("宋体")), QStringLiteral("SimSun"),
                   QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC")});
    f.setPointSizeF(pointSize);
    f.setBold(bold);
    return f;
}

frmMain::frmMain(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_timerPCComm(this, QStringLiteral("timerPCComm")),
      m_timer1(this, QStringLiteral("Timer1")) {
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(Caption());
    setWindowIcon(WindowIcon());
    setFont(SongTi(9));
    // 9765 x 9075 twips; Qt scales logical pixels on high-DPI screens by itself.
    setFixedSize(651, 605);
    m_timer1.setInterval(300);
    m_timer1.setEnabled(false);
    buildLayout();
}

frmMain::~frmMain() {
    // The logic talks to the controls and timers below; it goes first.
    m_logic.reset();
}

void frmMain::attachLogic(std::unique_ptr<Logic> logic) {
    m_logic = std::move(logic);
}

template <typename W>
W* frmMain::add(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    m_controls.insert(widget->objectName(), widget);
    return widget;
}

QGroupBox* frmMain::group(const char* name, const QString& caption, const QRect& geometry,
                          bool perChannel) {
    auto* g = add(new QGroupBox(caption, this), name);
    g->setGeometry(geometry);
    g->setFont(SongTi(10.5));
    if (perChannel) {
        // Only the caption uses WindowText; the controls inside keep their own colours.
        QPalette pal = g->palette();
        pal.setColor(QPalette::WindowText, Qt::blue);
        g->setPalette(pal);
    }
    return g;
}

QComboBox* frmMain::list(QWidget* parent, const char* name, const QStringList& items,
                         const QRect& geometry, double pointSize) {
    auto* c = add(new QComboBox(parent), name);
    c->addItems(items);
    c->setCurrentIndex(-1);
    c->setGeometry(geometry);
    c->setFont(SongTi(pointSize));
    c->setMaxVisibleItems(16);
    return c;
}

QLineEdit* frmMain::field(QWidget* parent, const char* name, const QRect& geometry) {
    auto* e = add(new QLineEdit(parent), name);
    e->setGeometry(geometry);
    e->setFont(SongTi(9));
    e->setAlignment(Qt::AlignCenter);
    return e;
}

QPushButton* frmMain::button(QWidget* parent, const char* name, const QString& caption,
                             const QRect& geometry, double pointSize) {
    auto* b = add(new QPushButton(caption, parent), name);
    b->setGeometry(geometry);
    b->setFont(SongTi(pointSize));
    b->setAutoDefault(false);
    return b;
}

void frmMain::buildLayout() {
    auto* title = add(new QLabel(Tr("KV52 调试软件"), this), "Label5");
    title->setGeometry(0, 2, 651, 46);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(SongTi(27.75, true));
    QPalette tp = title->palette();
    tp.setColor(QPalette::WindowText, Qt::blue);
    title->setPalette(tp);
    // The overview of all channels opens from the free right end of the title row.
    button(this, "cmdOverview", Tr("全部通道"), {556, 14, 88, 26});
    // The bus window (every module on the line) opens from beside it.
    auto* bus = button(this, "cmdBus", Tr("总线"), {492, 14, 58, 26});
    // A translated title may be wider than the Chinese one: where the centred text would run
    // under those two buttons, it is centred in the part of the row they leave free (and made
    // smaller only if it is wider than that part).
    const int free = bus->x() - 4;
    const auto textWidth = [&] { return title->fontMetrics().horizontalAdvance(title->text()); };
    if ((title->width() + textWidth()) / 2 > free) {
        QFont f = title->font();
        while (textWidth() > free && f.pointSizeF() > 12) {
            f.setPointSizeF(f.pointSizeF() - 0.75);
            title->setFont(f);
        }
        title->setContentsMargins(0, 0, title->width() - free, 0);
    }

    // Row 1: the port panel, the addressing controls and the two module commands.
    auto* port = group("Frame1", Tr("通迅口"), {6, 50, 212, 80}, false);
    port->setFont(SongTi(9));
    auto* comboPort = list(port, "ComboPort", {}, {6, 20, 70, 24}, 9);
    Q_UNUSED(comboPort);
    list(port, "Combt", kRates, {80, 20, 76, 24})->setToolTip(Tr("不支持43000"));
    list(port, "StopBit", {"1", "2"}, {160, 20, 46, 24})->setToolTip(Tr("PC端停止位不支持1.5位"));
    button(port, "cmdClosePort", Tr("关闭", "port button"), {6, 50, 50, 24});
    button(port, "cmdOpenPort", Tr("打开"), {60, 50, 50, 24});
    list(port, "Parity", {"None", "Odd", "Even"}, {116, 50, 90, 24})->setToolTip(Tr("校验"));
    // The auto-search button lies beyond the panel's right edge and is never shown.
    auto* search = button(port, "Command1", Tr("自动查找"), {220, 50, 70, 24});
    search->setToolTip(Tr("请先关闭串口"));
    search->setVisible(false);

    auto* station = group("Frame2", Tr("站地址"), {224, 50, 96, 80}, false);
    auto* slave = field(station, "Slaveaddr", {8, 32, 80, 26});
    slave->setText(QStringLiteral("0"));
    slave->setToolTip(Tr("需要配置的设备的站地址，广播请用0"));

    auto* channel = group("Frame3", Tr("通道选择"), {326, 50, 106, 80}, true);
    QStringList channels;
    for (int i = 1; i <= 32; ++i) channels << QStringLiteral("CH%1").arg(i);
    list(channel, "CHx", channels, {8, 32, 90, 26})->setToolTip(Tr("传感器与模拟量共用通道选择"));

    button(this, "Command83", Tr("复位通信参数"), {438, 74, 110, 32})
        ->setToolTip(
            Tr("在模块上电2秒内发送指令可进行波特率，校验，停止位，站地址复位成9600，8 N 1 1"));
    button(this, "Command59", Tr("重启模块"), {554, 74, 90, 32});

    // Rows 2 to 5: three columns of value groups.
    struct Column {
        int x, w;
    };
    const Column cols[3] = {{6, 208}, {220, 212}, {438, 207}};
    auto rowY = [](int row) { return 136 + (row - 2) * 64; };
    auto setReadGroup = [&](int row, int col, const char* frame, const QString& caption,
                            bool perChannel, const char* setName, const char* valueName,
                            const char* readName) -> QGroupBox* {
        const Column c = cols[col];
        auto* g = group(frame, caption, {c.x, rowY(row), c.w, 58}, perChannel);
        if (setName) button(g, setName, Tr("设置"), {8, 24, 46, 26});
        const int fx = setName ? 60 : 8;
        const int fw = c.w - 54 - fx - 6;
        if (valueName) field(g, valueName, {fx, 24, fw, 26});
        button(g, readName, Tr("读取"), {c.w - 54, 24, 46, 26});
        return g;
    };
    auto valueRect = [&](int col, bool withSet) {
        const int fx = withSet ? 60 : 8;
        return QRect(fx, 24, cols[col].w - 54 - fx - 6, 26);
    };
    auto setAll = [&](QGroupBox* g, const char* name) {
        return button(g, name, QStringLiteral("set all CH"), {g->width() - 76, 0, 70, 18});
    };

    setReadGroup(2, 0, "Frame4", Tr("实时温度(℃)"), true, nullptr, "CH1", "Command8");
    auto* offset =
        setReadGroup(2, 1, "Frame5", Tr("偏移值设置"), true, "Command3", "just1", "Command2");
    offset->setToolTip(QStringLiteral("(-12.8-12.7)"));
    auto* just1 = qobject_cast<QLineEdit*>(control("just1"));
    just1->setText(QStringLiteral("0"));
    just1->setToolTip(Tr("设置范围为(-12.8~12.7)"));

    auto* type =
        setReadGroup(2, 2, "Frame6", Tr("传感器类型设置"), true, "Command26", nullptr, "Command27");
    auto* typeList = list(type, "Array_type_CH1", Entries(regs::kTypeEntries), valueRect(2, true));
    typeList->setEditable(true);
    typeList->setInsertPolicy(QComboBox::NoInsert);
    typeList->setCurrentIndex(-1);
    typeList->setEditText(Tr("请选择"));
    setAll(type, "Command12");

    setReadGroup(3, 0, "Frame7", Tr("电阻值"), true, nullptr, "resistance", "Command11");
    auto* k =
        setReadGroup(3, 1, "Frame8", Tr("K值设置"), true, "Command10", "Array_Rp", "Command9");
    control("Array_Rp")->setToolTip(QStringLiteral("1-65535"));
    setAll(k, "Command13");
    auto* baud = setReadGroup(3, 2, "Frame9", Tr("波特率"), false, "Command6", nullptr, "Command7");
    list(baud, "bt", Entries(regs::kBtEntries), valueRect(2, true))
        ->setToolTip(Tr("PC端不支持43000"));

    setReadGroup(4, 0, "Frame10", QStringLiteral("ID"), false, nullptr, "random_ID", "Command58");
    control("random_ID")->setToolTip(Tr("随机ID，会重复"));
    auto* b = setReadGroup(4, 1, "Frame11", Tr("B值设置"), true, "B_set", "Array_Bx", "B_read");
    control("Array_Bx")->setToolTip(QStringLiteral("1-65535"));
    setAll(b, "Command14")->setVisible(false);
    auto* stop =
        setReadGroup(4, 2, "Frame12", Tr("停止位"), false, "Command64", nullptr, "Command65");
    list(stop, "usart_stop", Entries(regs::kStopEntries), valueRect(2, true))
        ->setToolTip(Tr("PC端不支持1.5，可使用2.0停止位测试"));

    auto* enable =
        setReadGroup(5, 0, "Frame13", Tr("通道使能"), true, "Command16", nullptr, "Command15");
    list(enable, "CH_EN", Entries(regs::kEnableEntries), valueRect(0, true));
    setAll(enable, "Command17");
    setReadGroup(5, 1, "Frame14", Tr("站地址设置"), false, "Command21", "fhGPRSaddr", "Command20");
    auto* parity =
        setReadGroup(5, 2, "Frame15", Tr("校验"), false, "Command60", nullptr, "Command57");
    list(parity, "usart_PS", Entries(regs::kParityEntries), valueRect(2, true));

    // The module temperature group is part of the layout but never shown.
    auto* ntc = group("Frame16", Tr("模块温度"), {110, 394, 212, 58}, false);
    field(ntc, "NtcTemp", {8, 24, 212 - 54 - 14, 26})->setToolTip(Tr("LM47Q无此功能"));
    button(ntc, "Command25", Tr("读取"), {212 - 54, 24, 46, 26});
    ntc->setVisible(false);

    m_monitor = add(new QPlainTextEdit(this), "txtMonitor");
    m_monitor->setGeometry(6, 406, 639, 193);
    m_monitor->setFont(SongTi(9));
    m_monitor->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // An undo history of every logged frame would grow without bound.
    m_monitor->setUndoRedoEnabled(false);
    m_monitor->setPlainText(Tr("本软件不支持43000波特率\n"));
    m_monitor->moveCursor(QTextCursor::End);

    auto* clr = button(this, "Command23", QStringLiteral("CLR"), {592, 396, 50, 22});
    clr->raise();
}

QWidget* frmMain::control(std::string_view name) const {
    return m_controls.value(Q(name));
}

QComboBox* frmMain::combo(std::string_view name) const {
    return qobject_cast<QComboBox*>(control(name));
}

std::string frmMain::text(std::string_view name) const {
    QWidget* w = control(name);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().toStdString();
    if (w == m_monitor && w) return monitorText();
    return {};
}

void frmMain::setText(std::string_view name, std::string_view t) {
    QWidget* w = control(name);
    const QString s = TrCore(t);
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->setText(s);
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        // Text that names an entry selects it; any other text leaves no entry selected.
        const int i = c->findText(s, Qt::MatchExactly);
        c->setCurrentIndex(i);
        if (i < 0 && c->isEditable()) c->setEditText(s);
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
        l->setText(s);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(s);
    } else if (w == m_monitor && w) {
        setMonitorText(t);
    }
}

int frmMain::listIndex(std::string_view name) const {
    auto* c = combo(name);
    if (!c) return -1;
    const int i = c->currentIndex();
    if (!c->isEditable()) return i;
    // Typing into the editable list leaves Qt's current index on the last pick; the entry
    // counts as selected only while the text still names it.
    if (i >= 0 && c->itemText(i) == c->currentText()) return i;
    return c->findText(c->currentText(), Qt::MatchExactly);
}

void frmMain::setListIndex(std::string_view name, int index) {
    auto* c = combo(name);
    if (!c || index < -1 || index >= c->count()) return;
    c->setCurrentIndex(index);
    if (index == -1 && c->isEditable()) c->setEditText(QString());
}

int frmMain::listCount(std::string_view name) const {
    auto* c = combo(name);
    return c ? c->count() : 0;
}

std::string frmMain::listItem(std::string_view name, int index) const {
    auto* c = combo(name);
    if (!c || index < 0 || index >= c->count()) return {};
    return c->itemText(index).toStdString();
}

void frmMain::clearList(std::string_view name) {
    if (auto* c = combo(name)) {
        c->clear();
        updatePortListTip(c);
    }
}

void frmMain::addListItem(std::string_view name, std::string_view item, std::string_view tip) {
    auto* c = combo(name);
    if (!c) return;
    const int selected = c->currentIndex();
    c->addItem(TrCore(item));
    // Adding to an empty list makes Qt select the new entry; the handlers select by themselves.
    if (c->currentIndex() != selected) c->setCurrentIndex(selected);
    if (!tip.empty()) c->setItemData(c->count() - 1, Q(tip), Qt::ToolTipRole);
    updatePortListTip(c);
}

void frmMain::updatePortListTip(QComboBox* c) {
    // Only lists whose entries carry a tip (the port list: the device behind each COM number)
    // get the whole table as their own tooltip.
    QStringList lines;
    for (int i = 0; i < c->count(); ++i) {
        const QString tip = c->itemData(i, Qt::ToolTipRole).toString();
        if (!tip.isEmpty()) lines << c->itemText(i) + QStringLiteral(" = ") + tip;
    }
    if (!lines.isEmpty() || c->objectName() == QLatin1String("ComboPort"))
        c->setToolTip(lines.join(QLatin1Char('\n')));
}

void frmMain::setEnabled(std::string_view name, bool on) {
    if (QWidget* w = control(name)) w->setEnabled(on);
}

bool frmMain::isEnabled(std::string_view name) const {
    QWidget* w = control(name);
    return w ? w->isEnabled() : false;
}

void frmMain::messageBox(std::string_view t, MsgIcon icon, std::string_view title) {
    const QString text = TrCore(t);
    const QString caption = title.empty() ? ApplicationTitle() : TrCore(title);
    if (m_boxHandler) {
        m_boxHandler(text, icon, caption);
        return;
    }
    QMessageBox box(icon == MsgIcon::Information ? QMessageBox::Information : QMessageBox::NoIcon,
                    caption, text, QMessageBox::Ok, this);
    box.setFont(SongTi(9));
    box.exec();
}

void frmMain::monitorAppend(std::string_view t) {
    // Insert at the end of the document and move the caret there: the cost of one line does
    // not depend on how much the box already holds.
    QTextCursor cursor(m_monitor->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(ToDocumentText(t));
    m_monitor->setTextCursor(cursor);
}

void frmMain::setMonitorText(std::string_view t) {
    m_monitor->setPlainText(ToDocumentText(t));
    m_monitor->moveCursor(QTextCursor::End);
}

std::string frmMain::monitorText() const {
    QString t = m_monitor->toPlainText();
    t.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return t.toStdString();
}

void frmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_centred) return;
    m_centred = true;
    if (const QScreen* s = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
    }
}

void frmMain::closeEvent(QCloseEvent* event) {
    if (m_logic) {
        m_logic->unload();
        m_logic.reset();
    }
    event->accept();
}

}  // namespace kv52
