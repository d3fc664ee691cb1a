/*
 * Implements the operating system calls on POSIX. Signals only set a flag, which the running code
 * has to poll through Interrupted(); nothing here clears it again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/os.h"

namespace kv52::os {

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void OnSignal(int) {
    g_interrupted = true;
}

}  // namespace

LocalTime ToLocalTime(std::time_t t) {
    LocalTime out;
    localtime_r(&t, &out.tm);
    out.utcOffsetSeconds = out.tm.tm_gmtoff;
    return out;
}

void CatchInterrupts() {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() {
    return g_interrupted.load();
}

bool StderrIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

int OpenTruncated(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

long WriteSome(int fd, const char* data, std::size_t n) {
    while (true) {
        const ssize_t r = ::write(fd, data, n);
        // EINTR means nothing was written, so repeating cannot duplicate data. A short count is
        // returned as it is, and the caller must send the rest.
        if (r < 0 && errno == EINTR) continue;
        return static_cast<long>(r);
    }
}

bool TruncateTo(int fd, long long size) {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool RemovedWhileOpen(int fd) {
    struct stat st {};
    // A link count of 0 means no name is left; a renamed file still has one.
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

void CloseFile(int fd) {
    ::close(fd);
}

}  // namespace kv52::os
