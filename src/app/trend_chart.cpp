/*
 * Draws the shown channels' temperature samples as lines over time and fits the axes to them.
 * Changes mark the chart dirty, and redraw, called directly or from the periodic timer, is where
 * samples are fetched from the store and put into the series. The time axis works both ways:
 * redraw sets its range, while a range change from outside redraw is recorded as the zoom. The
 * store is held by reference, so it must outlive the widget.
 */
#include "app/trend_chart.h"

#include <QDateTime>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/translation.h"

namespace kv52 {

namespace {

// 7 and 32 share no factor, so 32 successive channels get 32 different hues: channels 0, 1 and 2
// get 0, 78 and 157 degrees. Odd channels are darker as well.
QColor ChannelColour(int ch) {
    // Neighbouring channels get colours far apart on the wheel.
    const int hue = (ch * 7 % 32) * 360 / 32;
    return QColor::fromHsv(hue, 230, ch % 2 ? 170 : 220);
}

}  // namespace

TrendChart::TrendChart(const overview::TrendStore& store, QWidget* parent)
    : QWidget(parent), m_store(store) {
    m_chart = new QChart;
    m_chart->legend()->setVisible(false);
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_time = new QDateTimeAxis;
    m_time->setFormat(QStringLiteral("HH:mm:ss"));
    m_time->setTitleText(Tr("时间"));
    m_value = new QValueAxis;
    m_value->setTitleText(Tr("温度(℃)"));
    m_chart->addAxis(m_time, Qt::AlignBottom);
    m_chart->addAxis(m_value, Qt::AlignLeft);
    // These starting ranges stay until there is something to draw, as redraw leaves an axis alone
    // without a time span or a point. They are set before rangeChanged is connected, so they do
    // not count as a zoom.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_time->setRange(QDateTime::fromMSecsSinceEpoch(now - 60000),
                     QDateTime::fromMSecsSinceEpoch(now));
    m_value->setRange(0, 40);

    m_view = new QChartView(m_chart, this);
    m_view->setObjectName(QStringLiteral("chartTrend"));
    m_view->setAccessibleName(Tr("温度趋势图"));
    m_view->setRenderHint(QPainter::Antialiasing, false);
    // Dragging over a span of time zooms into it.
    m_view->setRubberBand(QChartView::HorizontalRubberBand);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);

    connect(m_time, &QDateTimeAxis::rangeChanged, this, [this](QDateTime from, QDateTime to) {
        // redraw's own setRange emits this signal too; without the flag the first redraw would
        // freeze the chart at its current span as if the user had zoomed.
        if (m_settingRange) return;
        m_zoomed = true;
        m_zoomFrom = from.toMSecsSinceEpoch();
        m_zoomTo = to.toMSecsSinceEpoch();
        m_dirty = true;
    });

    m_timer = new QTimer(this);
    m_timer->setInterval(kRedrawMs);
    // Whatever touch() left, and changes of zoom or channels, drawn at most kRedrawMs late.
    connect(m_timer, &QTimer::timeout, this, [this] {
        // A stopwatch that was never started means nothing has been drawn yet, so the first redraw
        // need not wait out the interval.
        if (m_dirty && !m_paused &&
            (!m_sinceRedraw.isValid() || m_sinceRedraw.elapsed() >= kRedrawMs))
            redraw();
    });
    m_timer->start();
}

void TrendChart::setChannelShown(int channel, bool shown) {
    // `channel` counts from 0 and must be below kChannels, since it indexes the array directly.
    m_shown[static_cast<std::size_t>(channel)] = shown;
    m_dirty = true;
    if (!m_paused) redraw();
}

void TrendChart::setPaused(bool paused) {
    m_paused = paused;
    // Changes made during the pause only set the dirty flag; this one redraw catches up with them.
    if (!paused) redraw();
}

void TrendChart::resetZoom() {
    // Redraws even during a pause, unlike new samples or a channel change.
    m_zoomed = false;
    m_dirty = true;
    redraw();
}

int TrendChart::pointsShown(int channel) const {
    int n = 0;
    for (const QLineSeries* s : m_series[static_cast<std::size_t>(channel)]) n += s->count();
    return n;
}

// Series are kept for reuse when a channel has fewer runs than before, so the empty ones must not
// be counted.
int TrendChart::runsShown(int channel) const {
    int n = 0;
    for (const QLineSeries* s : m_series[static_cast<std::size_t>(channel)])
        if (s->count() > 0) ++n;
    return n;
}

void TrendChart::touch() {
    m_dirty = true;
    // Before the first redraw the stopwatch is not valid, and the drawing is left to the timer.
    if (!m_paused && m_sinceRedraw.isValid() && m_sinceRedraw.elapsed() >= kRedrawMs) redraw();
}

void TrendChart::redraw() {
    m_dirty = false;
    m_sinceRedraw.start();
    qint64 from = 0, to = 0;
    if (m_zoomed) {
        from = m_zoomFrom;
        to = m_zoomTo;
    } else if (m_store.size() > 0) {
        from = m_store.timeAt(0);
        // At least ten seconds wide, so a single sample still gives a span that passes the to >
        // from tests below.
        to = std::max<qint64>(m_store.timeAt(m_store.size() - 1), from + 10000);
    }
    // Starting with lo above hi marks "no point seen": the value axis is refitted only once a
    // point has brought them together.
    double lo = std::numeric_limits<double>::max();
    double hi = std::numeric_limits<double>::lowest();
    for (int ch = 0; ch < overview::TrendStore::kChannels; ++ch) {
        auto& series = m_series[static_cast<std::size_t>(ch)];
        std::vector<std::vector<overview::TrendStore::Point>> runs;
        if (m_shown[static_cast<std::size_t>(ch)] && to > from)
            runs = m_store.segments(ch, from, to, kBuckets);
        // The pool of series only grows. If a channel goes from three runs to one, the second and
        // third series are given empty lists below; a hidden channel has no runs, so all of its
        // series are emptied.
        while (series.size() < runs.size()) {
            auto* s = new QLineSeries;
            s->setColor(ChannelColour(ch));
            s->setName(QStringLiteral("CH%1").arg(ch + 1));
            // The series must belong to the chart before axes can be attached to it; the chart
            // then owns it.
            m_chart->addSeries(s);
            s->attachAxis(m_time);
            s->attachAxis(m_value);
            series.push_back(s);
        }
        for (std::size_t r = 0; r < series.size(); ++r) {
            QList<QPointF> points;
            if (r < runs.size()) {
                points.reserve(static_cast<qsizetype>(runs[r].size()));
                for (const auto& p : runs[r]) {
                    points.append(QPointF(static_cast<double>(p.timeMs), p.celsius));
                    lo = std::min(lo, p.celsius);
                    hi = std::max(hi, p.celsius);
                }
            }
            series[r]->replace(points);
        }
    }
    m_settingRange = true;
    if (to > from)
        m_time->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));
    if (lo <= hi) {
        // Five percent of the spread, but at least half a degree, then rounded outwards: 20 to 24
        // gives a pad of 0.5 and a scale from 19 to 25.
        const double pad = std::max(0.5, (hi - lo) * 0.05);
        m_value->setRange(std::floor(lo - pad), std::ceil(hi + pad));
    }
    m_settingRange = false;
}

bool TrendChart::savePng(const QString& path) {
    // Takes the view as it stands, at its present size and without a redraw, so a paused chart is
    // saved as paused.
    return m_view->grab().save(path, "PNG");
}

}  // namespace kv52
