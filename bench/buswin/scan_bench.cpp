// Prints how long the bus window's scan takes beside `kv52ctl bus scan` on the same simulated
// bus (not a test): kv52_bench_bus_window_scan [runs] [baud] [stations]. kv52-sim with modules
// at `stations` (default 3,47,101,180,247) at `baud` (default 9600) on a pty as COM3; the window
// opens it at that rate and scans stations 1-247 with only that rate ticked; kv52ctl scans the same
// stations at the same rate (1 and 2 stop bits, as the window does). Runs alternate between the
// two, so a busy machine weighs on both alike; medians with their spread (lowest-highest) and the
// ratio of the medians.
#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/frm_bus.h"
#include "e2e_window_rig.h"

namespace {

struct Spread {
    double median, low, high;
};

Spread Of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// The index of `baud` in the main window's rate list.
int RateIndex(kv52::test::LiveWindow& live, long baud) {
    return live.find<QComboBox>("Combt")->findText(QString::number(baud));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    using namespace kv52;
    using namespace kv52::test;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const long baud = argc > 2 ? std::atol(argv[2]) : 9600;
    const QStringList stations =
        QString::fromLatin1(argc > 3 ? argv[3] : "3,47,101,180,247").split(QLatin1Char(','));
    std::vector<std::string> args;
    for (const QString& station : stations)
        for (const std::string& a : {std::string("--module"), "station=" + station.toStdString() +
                                                                  ",baud=" + std::to_string(baud)})
            args.push_back(a);
    SimProcess sim(args);
    if (sim.path().empty()) return 1;
    LiveWindow live(sim.path());
    if (RateIndex(live, baud) < 0 || !live.open(RateIndex(live, baud))) return 1;
    live.click("cmdBus");
    frmBus* bw = BusOf(live.w());
    if (!bw) return 1;
    bw->setMessageBoxHandler([](const QString& t) { std::fprintf(stderr, "%s\n", qPrintable(t)); });
    for (QCheckBox* c : bw->findChildren<QCheckBox*>()) c->setChecked(c->text().toLong() == baud);
    auto* start = bw->findChild<QPushButton*>(QStringLiteral("cmdScan"));
    // The window is shown and drawn before the first scan, as a user sees it before pressing
    // "开始扫描": its first drawing would otherwise hold the loop while the first answer comes.
    const auto settle = [] {
        QElapsedTimer t;
        t.start();
        RunEventLoopUntil([&] { return t.elapsed() > 500; }, 1000);
    };
    settle();

    std::vector<double> window, ctl;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        start->click();
        if (!RunEventLoopUntil([&] { return start->isEnabled(); }, 600000)) return 1;
        window.push_back(static_cast<double>(clock.elapsed()) / 1000.0);
        const std::size_t rows = bw->session().rows().size();

        // kv52ctl needs the port: the window lets go of it meanwhile.
        live.click("cmdClosePort");
        QProcess p;
        clock.restart();
        p.start(QStringLiteral(KV52CTL_PATH), {"--port", QString::fromStdString(sim.path()), "bus",
                                               "scan", "--bauds", QString::number(baud)});
        if (!p.waitForFinished(600000) || p.exitCode() != 0) {
            std::fprintf(stderr, "kv52ctl: %s\n", p.readAllStandardError().constData());
            return 1;
        }
        ctl.push_back(static_cast<double>(clock.elapsed()) / 1000.0);
        const long ctlRows = p.readAllStandardOutput().count('\n') - 1;
        std::printf("run %d: window %.2f s (%zu found), kv52ctl %.2f s (%ld found)\n", i + 1,
                    window.back(), rows, ctl.back(), ctlRows);
        if (rows != static_cast<std::size_t>(stations.size())) {
            // A scan that did not find every module says which it found.
            std::printf("  the window found:");
            for (const auto& r : bw->session().rows())
                std::printf(" %d%s", r.station, r.collision ? " (collision)" : "");
            std::printf("\n");
        }
        std::fflush(stdout);
        if (!live.open(RateIndex(live, baud))) return 1;
        settle();  // the main window has its own work on a port just opened
    }
    const Spread w = Of(window), c = Of(ctl);
    std::printf(
        "scan of stations 1-247 at %ld bit/s, modules at %s, %d runs: window %.2f s (%.2f-%.2f), "
        "kv52ctl bus scan %.2f s (%.2f-%.2f), window/kv52ctl %.2f (goal 1.2 at most)\n",
        baud, qPrintable(stations.join(QLatin1Char(','))), runs, w.median, w.low, w.high, c.median,
        c.low, c.high, w.median / c.median);
    return 0;
}
