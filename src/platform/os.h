// The few calls into the operating system the core and kv52ctl make besides the serial line:
// local time, the interrupt keys, and a log file written by descriptor. One implementation per
// system (os_posix.cpp, os_win32.cpp), chosen by the build.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace kv52::os {

// Broken-down local time of t and its offset from UTC in seconds (east positive).
struct LocalTime {
    std::tm tm{};
    long utcOffsetSeconds = 0;
};
LocalTime ToLocalTime(std::time_t t);

// Ctrl-C (and a polite request to stop: SIGTERM, closing the console) only raises a flag that
// Interrupted() reports, so a run in progress ends between two frames. A broken pipe on the
// output is no reason to die either.
void CatchInterrupts();
bool Interrupted();
// Whether stderr is a terminal (progress lines are for people, not for logs).
bool StderrIsTerminal();

// A file opened for writing from its start; paths are UTF-8. -1 with errno set on failure.
int OpenTruncated(const std::string& path);
// Bytes written (maybe fewer than n), or -1 with errno set. Retries interrupted calls.
long WriteSome(int fd, const char* data, std::size_t n);
// Cuts the file to its first `size` bytes; false with errno set on failure.
bool TruncateTo(int fd, long long size);
// True when the file was removed while open (it still takes writes nobody will see).
bool RemovedWhileOpen(int fd);
void CloseFile(int fd);

#ifdef _WIN32
// A UTF-8 path or name as the wide text the W functions of Windows take.
std::wstring Wide(const std::string& utf8);
#endif

}  // namespace kv52::os
