// Saves a picture of the window of all channels at work, for a look by eye:
// overview_shot <out.png> [--screen]. kv52-sim on a pty as COM3, the port opened, everything
// read, three cells edited (one written and confirmed, one refused by the module's range
// check is not possible, so two stay edited), live polling for a few seconds with the trend.
// Run it under a real display (xvfb-run -a) to see fonts and frames as a user would.
#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPixmap>
#include <QScreen>

#include "app/frm_overview.h"
#include "app/overview_model.h"
#include "e2e_window_rig.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    using namespace kv52;
    using namespace kv52::test;
    SimProcess sim({"--seed", "4", "--sensor-error", "3"});
    if (sim.path().empty()) return 1;
    LiveWindow live(sim.path());
    if (!live.open()) return 1;
    frmOverview* ov = ShowOverview(live.w());
    ov->placeBeside(live.w());
    ov->setMessageBoxHandler([](const QString&) {});
    auto press = [&](const char* name) {
        ov->findChild<QPushButton*>(QString::fromLatin1(name))->click();
    };
    press("cmdReadAll");
    WaitFor([&] { return !ov->session().working(); }, 15000);
    auto& m = ov->channelModel();
    using overview::Column;
    m.setData(m.index(0, static_cast<int>(Column::K)), "3000", Qt::EditRole);
    m.setData(m.index(1, static_cast<int>(Column::K)), "3001", Qt::EditRole);
    press("cmdWrite");
    WaitFor([&] { return !ov->session().working(); }, 15000);
    m.setData(m.index(5, static_cast<int>(Column::Type)), "NTC", Qt::EditRole);
    m.setData(m.index(6, static_cast<int>(Column::Offset)), "0.5", Qt::EditRole);
    ov->findChild<QDoubleSpinBox*>(QStringLiteral("spnInterval"))->setValue(0.2);
    press("cmdStartPoll");
    QElapsedTimer clock;
    clock.start();
    WaitFor([&] { return clock.elapsed() > 6000; }, 8000);
    const bool screen = argc > 2 && QString::fromLatin1(argv[2]) == "--screen";
    const QPixmap shot = screen ? QApplication::primaryScreen()->grabWindow(0) : ov->grab();
    return shot.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
