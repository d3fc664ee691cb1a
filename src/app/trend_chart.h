// The trend of the ticked channels over the samples of a TrendStore (Qt Charts): a time
// axis, a scale fitted to what is shown, pause, zoom by dragging over the time span, PNG
// export. Sensor errors are gaps. Redrawn on a timer from a reduced copy of the samples, so a
// day of readings does not slow the window down.
#pragma once

#include <QElapsedTimer>
#include <QWidget>
#include <array>
#include <vector>

#include "overview/trend_store.h"

class QChartView;
class QChart;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;
class QTimer;

namespace kv52 {

class TrendChart final : public QWidget {
  public:
    static constexpr int kRedrawMs = 500;
    static constexpr int kBuckets = 600;

    TrendChart(const overview::TrendStore& store, QWidget* parent = nullptr);

    void setChannelShown(int channel, bool shown);
    bool channelShown(int channel) const { return m_shown[static_cast<std::size_t>(channel)]; }
    void setPaused(bool paused);
    bool paused() const { return m_paused; }
    void resetZoom();
    // New samples arrived: drawn now when the last redraw is kRedrawMs old, else at the next
    // redraw. A polling window calls it right after its next request went out, when the event
    // loop has the most time before that request's answer is due.
    void touch();
    void redraw();
    bool savePng(const QString& path);
    QChartView* view() const { return m_view; }
    // Points drawn of a channel, over all of its runs.
    int pointsShown(int channel) const;
    int runsShown(int channel) const;

  private:
    const overview::TrendStore& m_store;
    QChartView* m_view = nullptr;
    QChart* m_chart = nullptr;
    QDateTimeAxis* m_time = nullptr;
    QValueAxis* m_value = nullptr;
    QTimer* m_timer = nullptr;
    QElapsedTimer m_sinceRedraw;
    std::array<bool, overview::TrendStore::kChannels> m_shown{};
    std::array<std::vector<QLineSeries*>, overview::TrendStore::kChannels> m_series;
    bool m_paused = false;
    bool m_dirty = true;
    bool m_zoomed = false;
    bool m_settingRange = false;
    qint64 m_zoomFrom = 0, m_zoomTo = 0;
};

}  // namespace kv52
