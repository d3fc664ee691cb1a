#include "app/mod_open_file.h"

#include <QDesktopServices>
#include <QUrl>

namespace kv52 {

namespace {
ShellOpenHandler& Handler() {
    static ShellOpenHandler handler;
    return handler;
}
}  // namespace

void SetShellOpenHandler(ShellOpenHandler handler) {
    Handler() = std::move(handler);
}

void ShellOpen(const QString& target, const QString& directory, int showMode) {
    if (Handler()) {
        Handler()(target, directory, showMode);
        return;
    }
    // The desktop services start the default application detached; the result is not looked
    // at, as an address that cannot be opened shows no message.
    QDesktopServices::openUrl(QUrl::fromUserInput(target));
}

}  // namespace kv52
