/*
 * Turns timed readings into CSV lines and writes them to a file descriptor the log owns. open()
 * empties the file and sends the header through the same writeAll() that append() uses for rows.
 * m_good grows only once a whole text is in the file, so fail() can cut back to that length before
 * it closes. After a failure m_fd is -1 and append() refuses until the next successful open().
 */
#include "overview/csv_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "module/ui_text.h"
#include "platform/os.h"

namespace kv52::overview {

std::string IsoLocalTime(WallTime t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    // Rounds down for times before 1970 too, so the milliseconds left over stay within 0..999: -1
    // ms gives (-1 - 999) / 1000 = -1 s, and -1 + 1000 = 999 ms.
    const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int milli = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    const os::LocalTime local = os::ToLocalTime(secs);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local.tm);
    const long off = local.utcOffsetSeconds;
    // The sign is printed on its own, so hours and minutes come from the absolute value: -12600 s
    // gives 12600 / 3600 = 3 and 1800 / 60 = 30, shown as -03:30.
    const long a = off < 0 ? -off : off;
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", date, milli, off < 0 ? '-' : '+',
                  a / 3600, (a % 3600) / 60);
    return out;
}

std::string CsvHeaderText(const CsvHeader& h) {
    std::string s = "module_id," + std::to_string(h.moduleId) + "\n";
    s += "station," + std::to_string(h.station) + "\n";
    s += "line," + h.line + "\n";
    s += "start," + IsoLocalTime(h.start) + "\n";
    s += "time";
    for (int ch = 1; ch <= 32; ++ch) s += ",CH" + std::to_string(ch);
    return s + "\n";
}

std::string CsvRowText(WallTime t, const std::vector<std::optional<double>>& celsius) {
    std::string s = IsoLocalTime(t);
    for (const auto& c : celsius) {
        s += ',';
        // The comma is already out, so later channels keep their columns: 21.5, none, 22.0 gives
        // ",21.5,,22.0".
        if (!c) continue;
        char buf[24];
        std::snprintf(buf, sizeof buf, "%.1f", *c);
        s += buf;
    }
    return s + "\n";
}

CsvLog::~CsvLog() {
    close();
}

void CsvLog::close() {
    if (m_fd >= 0) os::CloseFile(m_fd);
    m_fd = -1;
}

void CsvLog::fail(const std::string& why) {
    m_error = why;
    // Whatever part of a row made it to the file is cut off so the file ends on a whole row.
    if (m_fd >= 0 && !os::TruncateTo(m_fd, m_good)) {
        // Nothing more can be done for a file that takes no writes at all.
    }
    close();
}

bool CsvLog::writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // One call may take only part of the text, hence the loop; a return of 0 is reported as
        // ENOSPC, not through errno.
        const long n = os::WriteSome(m_fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            fail(KV52_TR_NOOP("无法写入记录文件 ") + m_path + KV52_TR_NOOP("：") +
                 std::strerror(n < 0 ? errno : ENOSPC));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // A file removed while it is written to still takes rows that nobody will ever see.
    if (os::RemovedWhileOpen(m_fd)) {
        fail(KV52_TR_NOOP("记录文件 ") + m_path + KV52_TR_NOOP(" 已被删除"));
        return false;
    }
    m_good += static_cast<long long>(text.size());
    return true;
}

bool CsvLog::open(const std::string& path, const CsvHeader& header) {
    close();
    m_path = path;
    m_error.clear();
    m_rows = 0;
    m_good = 0;
    m_fd = os::OpenTruncated(path);
    if (m_fd < 0) {
        m_error =
            KV52_TR_NOOP("无法打开记录文件 ") + path + KV52_TR_NOOP("：") + std::strerror(errno);
        return false;
    }
    return writeAll(CsvHeaderText(header));
}

bool CsvLog::append(WallTime t, const std::vector<std::optional<double>>& celsius) {
    // Leaves m_error alone, so the reason the log was closed stays readable.
    if (m_fd < 0) return false;
    if (!writeAll(CsvRowText(t, celsius))) return false;
    ++m_rows;
    return true;
}

}  // namespace kv52::overview
