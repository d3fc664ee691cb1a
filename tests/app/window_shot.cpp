// Saves pictures of the real windows for a look by eye: window_shot <main.png> <splash.png>,
// in the language of the locale (LANG=en_US.UTF-8 for English).
// Run it under a real display (xvfb-run -a) to see the fonts and frames as a user would.
// window_shot --screen <out.png> saves the whole screen instead, e.g. with kv52 running on it.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "app/frm_main.h"
#include "app/frm_main_logic.h"
#include "app/frm_splash.h"
#include "app/qt_platform.h"
#include "app/translation.h"
#include "fake_view.h"
#include "serial/sio_fake.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    // The window in the language of LANG, as kv52 shows it: LANG=en_US.UTF-8 for English.
    kv52::InstallLanguage(kv52::LanguageOfEnvironment());
    if (QString::fromLocal8Bit(argv[1]) == "--screen")
        return QApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(argv[2]))
                   ? 0
                   : 1;
    kv52::FakeSerialLib lib;
    lib.setOpenable({1, 3, 12});
    kv52::test::MemorySettings settings;
    const kv52::PortTable ports({{1, "/dev/ttyUSB0"}, {3, "/dev/pts/7"}, {12, "/dev/ttyS11"}});
    kv52::frmMain w;
    kv52::LoadMainForm(w, {lib, settings, &ports});
    w.show();
    kv52::frmSplash splash({});
    splash.show();
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QTimer t;
        t.start(20);
        QEventLoop loop;
        QObject::connect(&t, &QTimer::timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const bool a = w.grab().save(QString::fromLocal8Bit(argv[1]));
    const bool b = splash.grab().save(QString::fromLocal8Bit(argv[2]));
    splash.Timer1()->stop();
    return a && b ? 0 : 1;
}
