// The console's pages, served from one folder and nothing outside it: a path is decoded once,
// and refused when it holds "..", a backslash, a NUL, a part starting with '.', or resolves
// (through a symbolic link) outside the folder.
#pragma once

#include <optional>
#include <string>

#include "daemon/web/http.h"

namespace kv52::daemon::web {

// "%41" -> "A"; nullopt for a broken escape or an escaped NUL.
std::optional<std::string> PercentDecode(const std::string& text);

class StaticFiles {
  public:
    // `root` the folder; the empty text when it does not exist (every file is then 404).
    explicit StaticFiles(std::string root);
    // A GET of `path` (as sent, before decoding): the file, 404, or 400 for a path refused.
    HttpResponse get(const std::string& path) const;
    const std::string& root() const { return m_root; }

  private:
    std::string m_root;  // canonical, without a trailing '/'
};

// Where the pages are: `configured` when given, else the installed folder (the build's prefix,
// then /usr/share/kv52d/web), else the source tree's (a build run from the tree).
std::string FindConsoleRoot(const std::string& configured);

}  // namespace kv52::daemon::web
