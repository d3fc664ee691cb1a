// Saves a picture of the bus window after a scan, for a look by eye:
// bus_window_shot <out.png> [--screen] [--lang en]. kv52-sim with modules at two rates and two
// sharing a station on a pty as COM3, the port opened at 9600, "总线" pressed, stations 1-60
// scanned. Run it under a real display (xvfb-run -a) to see fonts and frames as a user would.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>

#include "app/frm_bus.h"
#include "app/translation.h"
#include "e2e_window_rig.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    using namespace kv52;
    using namespace kv52::test;
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("en"))) InstallLanguage(UiLanguage::English);
    SimProcess sim({"--module", "station=3,seed=1", "--module", "station=47,baud=19200,seed=2",
                    "--module", "station=9,seed=3", "--module", "station=9,seed=4"});
    if (sim.path().empty()) return 1;
    LiveWindow live(sim.path());
    if (!live.open()) return 1;
    live.click("cmdBus");
    frmBus* bw = BusOf(live.w());
    if (!bw) return 1;
    bw->setMessageBoxHandler([](const QString&) {});
    bw->findChild<QSpinBox*>(QStringLiteral("spnLast"))->setValue(60);
    bw->findChild<QPushButton*>(QStringLiteral("cmdScan"))->click();
    auto* start = bw->findChild<QPushButton*>(QStringLiteral("cmdScan"));
    WaitFor([&] { return start->isEnabled(); }, 120000);
    bw->selectRow(1);
    if (auto* t = bw->findChild<QTableWidget*>(QStringLiteral("tblFound"))) t->clearSelection();
    const bool screen = args.contains(QStringLiteral("--screen"));
    bw->move(live.w().frameGeometry().topRight());
    QElapsedTimer clock;
    clock.start();
    WaitFor([&] { return clock.elapsed() > 500; }, 2000);
    const QPixmap shot = screen ? QApplication::primaryScreen()->grabWindow(0) : bw->grab();
    const QPixmap mainShot = live.w().grab();
    mainShot.save(QString::fromLocal8Bit(argv[1]).replace(QStringLiteral(".png"),
                                                          QStringLiteral("-main.png")));
    return shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
