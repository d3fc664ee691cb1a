// The real window over the recording serial library, with its message boxes recorded and its
// settings kept in a directory of the test's own.
#pragma once

#include <QSettings>
#include <QTemporaryDir>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/frm_main.h"
#include "app/frm_main_logic.h"
#include "app/qt_platform.h"
#include "serial/sio_fake.h"

namespace kv52::test {

struct Box {
    QString text;
    MsgIcon icon;
    QString title;
};

// Points the per-user settings of this process at a fresh directory for one test.
class IsolatedSettings {
  public:
    IsolatedSettings() {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    }
    QString path() const { return m_dir.path(); }

  private:
    QTemporaryDir m_dir;
};

struct WindowRig {
    FakeSerialLib lib;
    QtSettingsStore settings{QStringLiteral("kv52")};
    PortTable ports;
    std::unique_ptr<frmMain> window;
    std::vector<Box> boxes;

    explicit WindowRig(
        std::set<int> openable = {1, 3, 12},
        PortTable table = PortTable({{1, "/dev/ttyUSB0"}, {3, "/dev/pts/7"}, {12, "/dev/ttyS11"}}))
        : ports(std::move(table)) {
        lib.setOpenable(std::move(openable));
        window = std::make_unique<frmMain>();
        window->setMessageBoxHandler([this](const QString& t, MsgIcon i, const QString& title) {
            boxes.push_back({t, i, title});
        });
        LoadMainForm(*window, FrmMainServices{lib, settings, &ports});
    }

    frmMain& w() { return *window; }
    template <typename T>
    T* find(const char* name) {
        return window->findChild<T*>(QString::fromLatin1(name));
    }
};

}  // namespace kv52::test
