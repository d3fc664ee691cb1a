#include "app/frm_splash.h"

#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

#include "app/frm_main.h"
#include "app/mod_open_file.h"
#include "app/translation.h"

#ifndef KV52_MAKER_NAME
#define KV52_MAKER_NAME "KV52 Open Tools"
#endif
#ifndef KV52_MAKER_URL
#define KV52_MAKER_URL "kv52-tools.example.org"
#endif

namespace kv52 {

bool AllowSplashTimer = false;

namespace {
constexpr int kShowMainTick = 15;
constexpr int kCloseTick = 20;
constexpr int kPictureW = 800;
constexpr int kPictureH = 641;
// ShellExecute's "show in its most recent size and place without activating".
constexpr int kShowNoActivate = 4;

// The largest size up to `points` in which `text` fits `width`: a translated line may be
// longer than the Chinese one it replaces, and the picture must not cut it off.
QFont FittedFont(const QString& text, double points, double width) {
    QFont f = frmMain::SongTi(points);
    while (f.pointSizeF() > 6 && QFontMetricsF(f).horizontalAdvance(text) > width)
        f.setPointSizeF(f.pointSizeF() - 0.5);
    return f;
}
}  // namespace

QString frmSplash::MakerName() {
    return QStringLiteral(KV52_MAKER_NAME);
}
QString frmSplash::MakerUrl() {
    return QStringLiteral(KV52_MAKER_URL);
}

QPixmap frmSplash::Picture() {
    QPixmap pm(kPictureW, kPictureH);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, kPictureH);
    sky.setColorAt(0, QColor(12, 48, 110));
    sky.setColorAt(1, QColor(6, 18, 44));
    p.fillRect(pm.rect(), sky);

    // A faint grid, like a measurement chart.
    p.setPen(QColor(255, 255, 255, 18));
    for (int x = 0; x < kPictureW; x += 40) p.drawLine(x, 0, x, kPictureH);
    for (int y = 0; y < kPictureH; y += 40) p.drawLine(0, y, kPictureW, y);

    // A temperature trace across the chart.
    QPainterPath trace;
    trace.moveTo(0, 470);
    for (int x = 0; x <= kPictureW; x += 20) {
        const double y = 470 - 60 * std::sin(x / 95.0) - 25 * std::sin(x / 31.0);
        trace.lineTo(x, y);
    }
    p.setPen(QPen(QColor(255, 140, 40, 200), 3));
    p.drawPath(trace);

    // The module: a DIN-rail housing with 32 terminals.
    const QRectF body(470, 150, 250, 250);
    p.setPen(QPen(QColor(200, 210, 225), 2));
    p.setBrush(QColor(235, 238, 242));
    p.drawRoundedRect(body, 10, 10);
    p.setBrush(QColor(40, 90, 170));
    p.drawRect(QRectF(body.left() + 20, body.top() + 60, body.width() - 40, 80));
    p.setBrush(QColor(70, 75, 85));
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 16; ++i) {
        p.drawEllipse(QPointF(body.left() + 22 + i * 13.7, body.top() + 25), 5, 5);
        p.drawEllipse(QPointF(body.left() + 22 + i * 13.7, body.bottom() - 25), 5, 5);
    }
    p.setPen(Qt::white);
    p.setFont(frmMain::SongTi(28, true));
    p.drawText(QRectF(body.left() + 20, body.top() + 60, body.width() - 40, 80), Qt::AlignCenter,
               QStringLiteral("KV52"));

    // A thermometer beside it.
    p.setPen(QPen(Qt::white, 3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(400, 150, 30, 210), 15, 15);
    p.setBrush(QColor(220, 40, 40));
    p.drawEllipse(QPointF(415, 375), 26, 26);
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(408, 220, 14, 140));

    p.setPen(Qt::white);
    p.setFont(frmMain::SongTi(40, true));
    p.drawText(QRectF(50, 140, 340, 70), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("KV52"));
    const QString subtitle = Tr("32通道温度变送模块");
    p.setFont(FittedFont(subtitle, 20, 340));
    p.drawText(QRectF(50, 215, 340, 40), Qt::AlignLeft | Qt::AlignVCenter, subtitle);
    p.setFont(frmMain::SongTi(14));
    p.setPen(QColor(190, 210, 240));
    p.drawText(QRectF(50, 262, 340, 30), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral(KV52_NO_TR("PT100 · PT1000 · RES · NTC")));
    p.drawText(QRectF(50, 292, 340, 30), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Modbus RTU"));
    return pm;
}

frmSplash::frmSplash(std::function<void()> showMain, QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint),
      m_showMain(std::move(showMain)),
      m_timer(new QTimer(this)) {
    setObjectName(QStringLiteral("frmSplash"));
    setAttribute(Qt::WA_DeleteOnClose);
    // 12015 x 10680 twips.
    setFixedSize(801, 712);
    m_timer->setObjectName(QStringLiteral("Timer1"));
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, [this] { Timer1_Timer(); });

    m_picture = new QLabel(this);
    m_picture->setObjectName(QStringLiteral("picture"));
    m_picture->setGeometry(0, 0, kPictureW, kPictureH);
    m_picture->setPixmap(Picture());
    // Clicks on the picture reach the window itself.
    m_picture->setAttribute(Qt::WA_TransparentForMouseEvents);

    m_panel = new QGroupBox(Tr("版权信息"), this);
    m_panel->setObjectName(QStringLiteral("Frame1"));
    m_panel->setGeometry(0, kPictureH, width(), height() - kPictureH);
    m_panel->setFont(frmMain::SongTi(9));
    m_panel->setMouseTracking(true);
    m_panel->installEventFilter(this);

    m_label1 = new QLabel(m_panel);
    m_label1->setObjectName(QStringLiteral("Label1"));
    m_label1->setFont(frmMain::SongTi(9));
    m_label1->setGeometry(10, 20, width() - 20, 18);
    // Load of the splash window.
    m_label1->setText(Tr("KV52 温度变送模块调试软件 ") + MakerName() +
                      QStringLiteral(" V" KV52_VERSION));

    m_url = new QLabel(MakerUrl(), m_panel);
    m_url->setObjectName(QStringLiteral("labURL"));
    m_url->setFont(frmMain::SongTi(9));
    m_url->adjustSize();
    m_url->move(static_cast<int>(width() * 0.43), 44);
    m_url->setCursor(Qt::PointingHandCursor);
    m_url->setMouseTracking(true);
    m_url->installEventFilter(this);
}

void frmSplash::Timer1_Timer() {
    ++m_ticks;
    if (m_ticks == kShowMainTick) {
        AllowSplashTimer = false;
        if (m_showMain) m_showMain();
    } else if (m_ticks == kCloseTick) {
        m_timer->stop();
        m_ticks = 0;
        close();
    }
}

void frmSplash::activated() {
    if (AllowSplashTimer) {
        if (!m_timer->isActive()) m_timer->start();
    } else {
        m_timer->stop();
    }
}

bool frmSplash::event(QEvent* e) {
    if (e->type() == QEvent::WindowActivate) activated();
    return QWidget::event(e);
}

void frmSplash::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (m_centred) return;
    m_centred = true;
    if (const QScreen* s = screen()) {
        QRect r = frameGeometry();
        r.moveCenter(s->availableGeometry().center());
        move(r.topLeft());
    }
    // A splash-type window is not activated by every window manager (nor without one), and
    // without an activation the countdown would never begin: the first showing counts as one.
    activated();
}

void frmSplash::mousePressEvent(QMouseEvent* e) {
    // Only the picture closes the window; the panel below it does not.
    if (e->position().y() < kPictureH) {
        m_timer->stop();
        close();
        return;
    }
    QWidget::mousePressEvent(e);
}

void frmSplash::setUrlColour(const QColor& c) {
    QPalette pal = m_url->palette();
    pal.setColor(QPalette::WindowText, c);
    m_url->setPalette(pal);
}

bool frmSplash::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::MouseMove) {
        // The label does not take the move itself, so it would travel on to the panel and
        // turn the label black again: it ends here.
        if (watched == m_url) {
            setUrlColour(Qt::blue);
            return true;
        }
        if (watched == m_panel) setUrlColour(Qt::black);
    } else if (watched == m_url && e->type() == QEvent::MouseButtonPress) {
        ShellOpen(m_url->text(), QString(), kShowNoActivate);
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

}  // namespace kv52
