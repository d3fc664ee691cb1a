/*
 * Drops events below a process-wide atomic level and writes the others to stderr under a mutex, so
 * lines from different threads do not mix.
 */
#include "daemon/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kv52::daemon {

namespace {
std::atomic<Level> g_level{Level::Info};
std::mutex g_mutex;
}  // namespace

void SetLogLevel(Level level) {
    g_level = level;
}

void Log(Level level, const std::string& text) {
    if (level < g_level.load()) return;
    // Indexed by the Level value, so it must keep the enum's order.
    static const char* const kName[] = {"debug", "info", "warning", "error"};
    std::lock_guard lock(g_mutex);
    std::fprintf(stderr, "kv52d: %s: %s\n", kName[static_cast<int>(level)], text.c_str());
    std::fflush(stderr);
}

}  // namespace kv52::daemon
