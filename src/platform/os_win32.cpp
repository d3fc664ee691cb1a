// Windows: the C runtime's descriptors over wide-character paths, the console's control
// handler for Ctrl-C, and local time with its offset taken from the broken-down time itself.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/os.h"

namespace kv52::os {

namespace {

std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            g_interrupted = true;
            return TRUE;
        default:
            return FALSE;
    }
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

LocalTime ToLocalTime(std::time_t t) {
    LocalTime out;
    localtime_s(&out.tm, &t);
    const long long local =
        DaysFromCivil(out.tm.tm_year + 1900LL, static_cast<unsigned>(out.tm.tm_mon + 1),
                      static_cast<unsigned>(out.tm.tm_mday)) *
            86400 +
        out.tm.tm_hour * 3600LL + out.tm.tm_min * 60LL + out.tm.tm_sec;
    out.utcOffsetSeconds = static_cast<long>(local - static_cast<long long>(t));
    return out;
}

void CatchInterrupts() {
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool Interrupted() {
    return g_interrupted.load();
}

bool StderrIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

int OpenTruncated(const std::string& path) {
    return _wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

long WriteSome(int fd, const char* data, std::size_t n) {
    const unsigned chunk = n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n);
    return _write(fd, data, chunk);
}

bool TruncateTo(int fd, long long size) {
    const errno_t e = _chsize_s(fd, size);
    if (e != 0) errno = e;
    return e == 0;
}

// An open file cannot be deleted on Windows (the runtime does not share it for deletion).
bool RemovedWhileOpen(int) {
    return false;
}

void CloseFile(int fd) {
    _close(fd);
}

}  // namespace kv52::os
