/*
 * Serves the console's pages from one directory on disk. FindConsoleRoot picks the directory, the
 * constructor resolves it once, and get() turns a request path into a file below it. The path is
 * decoded first, then checked as text, then resolved on disk and checked again, because a link can
 * lead out of the root though the text looks proper. Files are read anew for each request, so a
 * replaced page shows without a restart.
 */
#include "daemon/web/static_files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv52::daemon::web {

namespace fs = std::filesystem;

// Decodes once only, so "%252e" becomes "%2e" and not a dot; '+' stays as it is. A cut-off or
// non-hex escape and "%00" make the whole text invalid.
std::optional<std::string> PercentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        // For "%2e", hi is 2 and lo is 14, which gives 46, the dot.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

namespace {

// Goes by the end of the name and minds case, so "A.HTML" is sent as application/octet-stream.
std::string TypeOf(const std::string& path) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [ext, type] : kTypes)
        if (path.size() >= std::string(ext).size() &&
            path.compare(path.size() - std::string(ext).size(), std::string::npos, ext) == 0)
            return type;
    return "application/octet-stream";
}

HttpResponse Refused() {
    return HttpResponse::Text(400, "refused: not a path of the console\n");
}

}  // namespace

// A root that does not exist or is no directory leaves m_root empty, and get() then answers 404
// for proper paths. The resolved form is needed for the prefix comparison there.
StaticFiles::StaticFiles(std::string root) {
    std::error_code ec;
    const fs::path p = fs::canonical(root, ec);
    if (!ec && fs::is_directory(p, ec)) m_root = p.string();
}

HttpResponse StaticFiles::get(const std::string& rawPath) const {
    const auto decoded = PercentDecode(rawPath);
    // All checks use the decoded text, so "%2e%2e" is refused just as ".." is.
    if (!decoded || decoded->empty() || decoded->front() != '/') return Refused();
    std::string path = *decoded;
    if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
        return Refused();
    // Every part: not empty (no "//"), not starting with '.' (no "..", no hidden files).
    for (std::size_t start = 1; start <= path.size();) {
        // Without a further '/', find gives npos and the minimum makes the part run to the end.
        // For "/a/" the last part is empty with `end` at the size, which is allowed; in "/a//b"
        // the empty part ends earlier and is refused.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if ((part.empty() && end != path.size()) || (!part.empty() && part.front() == '.'))
            return Refused();
        start = end + 1;
    }
    // Only a trailing slash brings up the index page; a directory asked for without it ends as 404
    // below.
    if (path.back() == '/') path += "index.html";
    if (m_root.empty()) return HttpResponse::Text(404, "the console's pages are not installed\n");
    std::error_code ec;
    // The leading '/' has to go, because joining an absolute path with fs::path's operator would
    // replace the root instead of extending it.
    const fs::path file = fs::canonical(fs::path(m_root) / path.substr(1), ec);
    if (ec) return HttpResponse::Text(404, "not found\n");
    const std::string f = file.string();
    // The added separator keeps a sibling out: with the root "/srv/web", the file "/srv/web2/x"
    // does not match.
    if (f.compare(0, m_root.size() + 1, m_root + "/") != 0) return Refused();  // a link out
    if (!fs::is_regular_file(file, ec)) return HttpResponse::Text(404, "not found\n");
    std::ifstream in(file, std::ios::binary);
    if (!in) return HttpResponse::Text(404, "not found\n");
    std::ostringstream s;
    s << in.rdbuf();
    HttpResponse r = HttpResponse::Text(200, s.str(), TypeOf(f));
    // The browser may store the page but has to ask again before using it.
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
}

// A configured directory is returned unchecked, so a wrong one shows up as 404 answers and not as
// a fall back to the other places. Those count only if they hold an index.html, and the first that
// does wins.
std::string FindConsoleRoot(const std::string& configured) {
    if (!configured.empty()) return configured;
    std::error_code ec;
#ifdef KV52_WEB_INSTALL_DIR
    if (fs::is_regular_file(fs::path(KV52_WEB_INSTALL_DIR) / "index.html", ec))
        return KV52_WEB_INSTALL_DIR;
#endif
    // The Debian package's place, whatever prefix the build was configured with.
    if (fs::is_regular_file("/usr/share/kv52d/web/index.html", ec)) return "/usr/share/kv52d/web";
#ifdef KV52_WEB_SOURCE_DIR
    if (fs::is_regular_file(fs::path(KV52_WEB_SOURCE_DIR) / "index.html", ec))
        return KV52_WEB_SOURCE_DIR;
#endif
    return {};
}

}  // namespace kv52::daemon::web
