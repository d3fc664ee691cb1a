// The program kv52: the splash window, then the main window.
#include <QApplication>
#include <QPointer>

#include "app/frm_main.h"
#include "app/frm_main_logic.h"
#include "app/frm_overview.h"
#include "app/frm_splash.h"
#include "app/qt_platform.h"
#include "serial/port_table.h"
#include "serial/sio_system.h"

namespace kv52 {
namespace {

int Main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The ports the tool may see, and the settings of the last open, for the whole run.
    const PortTable ports = PortTable::FromEnvironment();
    const auto serial = MakeSystemSerialLib(ports);
    ISerialLib& lib = *serial;
    QtSettingsStore settings(QtSettingsStore::DefaultApplicationName());
    QPointer<frmMain> mainWindow;
    const bool overview = app.arguments().contains(QStringLiteral("--overview"));

    AllowSplashTimer = true;
    auto* splash = new frmSplash([&] {
        if (mainWindow) {
            mainWindow->show();
            return;
        }
        auto* w = new frmMain;
        w->setAttribute(Qt::WA_DeleteOnClose);
        mainWindow = w;
        LoadMainForm(*w, FrmMainServices{lib, settings, &ports});
        w->show();
        // --overview: the window of all channels beside the main window from the start.
        if (overview) {
            if (frmOverview* o = ShowOverview(*w)) o->move(w->frameGeometry().topRight());
        }
    });
    splash->show();
    const int rc = app.exec();
    delete mainWindow.data();
    return rc;
}

}  // namespace
}  // namespace kv52

int main(int argc, char** argv) {
    return kv52::Main(argc, argv);
}
