// Prints how long the bus window takes to scan a simulated bus (not a test):
// bus_window_scan_time [runs]. kv52-sim with stations 3 and 12 at 9600 and 47 at 19200 on a pty
// as COM3, the port opened at 9600, stations 1-247 at every rate the module has; the median
// and spread of the runs, to set beside `kv52ctl bus scan` on the same bus.
#include <QApplication>
#include <QPushButton>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/frm_bus.h"
#include "e2e_window_rig.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    using namespace kv52;
    using namespace kv52::test;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    SimProcess sim({"--module", "station=3,seed=1", "--module", "station=12,seed=2", "--module",
                    "station=47,baud=19200,seed=3"});
    if (sim.path().empty()) return 1;
    LiveWindow live(sim.path());
    if (!live.open()) return 1;
    live.click("cmdBus");
    frmBus* bw = BusOf(live.w());
    if (!bw) return 1;
    bw->setMessageBoxHandler([](const QString& t) { std::fprintf(stderr, "%s\n", qPrintable(t)); });
    auto* start = bw->findChild<QPushButton*>(QStringLiteral("cmdScan"));
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        start->click();
        if (!WaitFor([&] { return start->isEnabled(); }, 600000)) return 1;
        seconds.push_back(static_cast<double>(clock.elapsed()) / 1000.0);
        std::printf("run %d: %.2f s, %zu rows\n", i + 1, seconds.back(),
                    bw->session().rows().size());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("bus window scan 1-247, all rates: median %.2f s (min %.2f, max %.2f, %d runs)\n",
                seconds[seconds.size() / 2], seconds.front(), seconds.back(), runs);
    return 0;
}
