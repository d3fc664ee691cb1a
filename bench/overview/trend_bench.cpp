// The trend after a day at one reading per second of 32 channels (86,400 readings): time per
// append over the first and the last tenth, the store's memory and the process's growth, and
// the time to reduce a whole day to what the chart draws. With the window libraries built, also
// the chart's redraw of 4 and of 32 channels over the whole day (offscreen).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "overview/trend_store.h"

#ifdef KV52_WITH_CHART
#include <QApplication>
#include <QElapsedTimer>
#include <QtCharts/QChartView>

#include "app/trend_chart.h"
#endif

namespace {

long RssKb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t kReadings = 86400;
    constexpr std::size_t kTenth = kReadings / 10;
    kv52::overview::TrendStore store;
    const long rss0 = RssKb();
    std::array<std::int16_t, 32> row{};
    std::vector<double> tenthNs;
    Clock::duration worst{};
    const std::int64_t t0 = 1'765'000'000'000;
    for (std::size_t t = 0; t < 10; ++t) {
        const auto start = Clock::now();
        for (std::size_t i = t * kTenth; i < (t + 1) * kTenth; ++i) {
            for (std::size_t ch = 0; ch < row.size(); ++ch)
                row[ch] = static_cast<std::int16_t>(200 + (i / 60 + ch * 7) % 150);
            if (i % 977 == 0) row[4] = -2048;  // now and then a sensor error
            const auto a = Clock::now();
            store.append(t0 + static_cast<std::int64_t>(i) * 1000, row);
            worst = std::max(worst, Clock::now() - a);
        }
        tenthNs.push_back(Ms(Clock::now() - start) * 1e6 / kTenth);
    }
    const long rss1 = RssKb();
    std::printf("trend: %zu readings x 32 channels\n", store.size());
    std::printf(
        "  append: first tenth %.1f ns/reading, last tenth %.1f ns/reading, worst %.1f us\n",
        tenthNs.front(), tenthNs.back(), Ms(worst) * 1000.0);
    std::printf("  append per tenth (ns):");
    for (const double ns : tenthNs) std::printf(" %.0f", ns);
    std::printf("\n  memory: store %.1f MB, process grew by %.1f MB (limit 100 MB)\n",
                static_cast<double>(store.memoryBytes()) / 1e6,
                static_cast<double>(rss1 - rss0) / 1024.0);

    const auto r0 = Clock::now();
    std::size_t points = 0;
    for (int ch = 0; ch < 4; ++ch)
        for (const auto& run : store.segments(ch, t0, t0 + 86'400'000, 600)) points += run.size();
    std::printf("  reducing a whole day of 4 channels to %zu points: %.2f ms\n", points,
                Ms(Clock::now() - r0));

#ifdef KV52_WITH_CHART
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kv52::TrendChart chart(store);
    chart.resize(900, 320);
    chart.show();
    for (const int shown : {4, 32}) {
        for (int ch = 0; ch < 32; ++ch) chart.setChannelShown(ch, ch < shown);
        QApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        const int rounds = 10;
        for (int i = 0; i < rounds; ++i) {
            chart.redraw();
            chart.view()->viewport()->repaint();
        }
        std::printf("  chart redraw and paint of a whole day, %d channels: %.1f ms\n", shown,
                    static_cast<double>(clock.nsecsElapsed()) / 1e6 / rounds);
    }
    std::printf("  process after the chart: %.1f MB resident\n",
                static_cast<double>(RssKb()) / 1024.0);
#else
    (void)argc;
    (void)argv;
#endif
    return 0;
}
