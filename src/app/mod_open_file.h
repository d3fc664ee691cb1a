// ShellOpen: hands a document or web address to the desktop's default application.
#pragma once

#include <QString>
#include <functional>

namespace kv52 {

// Opens `target` with its default action, without waiting and without a result. `directory`
// and `showMode` are kept for callers written against the shell's execute call; the desktop
// decides where the opened window appears.
void ShellOpen(const QString& target, const QString& directory, int showMode);

// Replaces what ShellOpen does (tests record the call instead of starting a browser).
using ShellOpenHandler = std::function<void(const QString&, const QString&, int)>;
void SetShellOpenHandler(ShellOpenHandler handler);

}  // namespace kv52
