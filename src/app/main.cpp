// The program kv52: the splash window, then the main window.
#include <QApplication>
#include <QPointer>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_options.h"
#include "app/frm_bus.h"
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
    const AppOptions options =
        ParseAppOptions(std::vector<std::string>(argv + 1, argv + argc), LanguageOfEnvironment());
    if (!options.error.empty()) {
        std::fprintf(stderr, "kv52: %s\n%s", options.error.c_str(), AppUsage().c_str());
        return 2;
    }
    if (options.help || options.version) {
        std::fputs(options.help ? AppUsage().c_str() : "kv52 " KV52_VERSION "\n", stdout);
        return 0;
    }
    QApplication app(argc, argv);
    if (!InstallLanguage(options.language))
        std::fputs("kv52: the English translation is missing; the window stays Chinese\n", stderr);
    // The ports the tool may see, and the settings of the last open, for the whole run.
    const PortTable ports = PortTable::FromEnvironment();
    const auto serial = MakeWindowSerialLib(ports);
    ISerialLib& lib = *serial;
    QtSettingsStore settings(QtSettingsStore::DefaultApplicationName());
    QPointer<frmMain> mainWindow;
    const bool overview = app.arguments().contains(QStringLiteral("--overview"));
    const bool busWindow = app.arguments().contains(QStringLiteral("--bus"));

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
            if (frmOverview* o = ShowOverview(*w)) o->placeBeside(*w);
        }
        // --bus: the bus window (every module on the line) from the start.
        if (busWindow) ShowBus(*w);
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
