/*
 * Records each attempted write as one JSON line in a file, as one log line and in a bounded list
 * in memory. Audit::add is the way in: it stamps the entry, then updates the list and appends to
 * the file under the mutex, and logs after the mutex is released. The same mutex guards the file
 * name and the last file error, which decides whether a file problem is news. recentJson works on
 * a copy of the list, so building the text does not hold up writers.
 */
#include "daemon/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/time_text.h"

namespace kv52::daemon {

const char* DoorName(Door d) {
    switch (d) {
        case Door::Console:
            return "console";
        case Door::Mqtt:
            return "mqtt";
        case Door::ModbusTcp:
            return "modbus_tcp";
    }
    return "console";
}

std::string AuditEntry::json() const {
    nlohmann::ordered_json j;
    // The time is rounded to whole milliseconds: 1.2346 seconds becomes 1235.
    j["time"] = IsoTimeUtc(static_cast<std::int64_t>(std::llround(time * 1000.0)));
    j["door"] = DoorName(door);
    j["who"] = who;
    j["module"] = module;
    j["value"] = value;
    j["old"] = old ? nlohmann::ordered_json(*old) : nlohmann::ordered_json(nullptr);
    j["new"] = wanted ? nlohmann::ordered_json(*wanted) : nlohmann::ordered_json(nullptr);
    j["result"] = result;
    j["detail"] = detail;
    // Names and values from a module or a client may hold any byte: replaced, never thrown on.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Audit::Audit(std::string file, std::size_t recent) : m_file(std::move(file)), m_capacity(recent) {}

void Audit::setFile(std::string file) {
    std::lock_guard lock(m_mutex);
    m_file = std::move(file);
    // Forgets the old file's error, so a first failure of the new file is told even when its text
    // is the same.
    m_fileError.clear();
}

void Audit::add(AuditEntry e) {
    if (e.time == 0)
        e.time = m_clock ? m_clock()
                         : std::chrono::duration<double>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const std::string line = e.json();
    std::string problem, file;
    bool recovered = false;
    {
        std::lock_guard lock(m_mutex);
        m_recent.push_back(e);
        while (m_recent.size() > m_capacity) m_recent.pop_front();
        file = m_file;
        if (!m_file.empty()) {
            // Opened anew for every entry, so a file that was renamed or removed in between is
            // created again by the next one.
            const int fd = ::open(m_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
            std::string error;
            if (fd < 0) {
                error = std::strerror(errno);
            } else {
                const std::string text = line + "\n";
                // One write of the whole line: O_APPEND keeps lines whole among writers.
                const ssize_t n = ::write(fd, text.data(), text.size());
                if (n != static_cast<ssize_t>(text.size()))
                    error = n < 0 ? std::strerror(errno) : "short write";
                ::close(fd);
            }
            // A failure is told when its text differs from the last one, so a full disk gives one
            // message, not one per entry. The first good write after a failure sets recovered.
            if (!error.empty() && error != m_fileError) problem = error;
            recovered = error.empty() && !m_fileError.empty();
            m_fileError = error;
        }
    }
    // From here on only local copies are used and the mutex is free, so a log function that calls
    // recent() does not deadlock.
    if (!m_log) return;
    const bool refused = e.result == "refused";
    m_log(refused ? Level::Warning : Level::Info,
          std::string("write ") + DoorName(e.door) + " " + e.who + " " + e.module + " " + e.value +
              " " + (e.old ? *e.old : "?") + " -> " + (e.wanted ? *e.wanted : "?") + ": " +
              e.result + (e.detail.empty() ? "" : " (" + e.detail + ")"));
    if (!problem.empty())
        m_log(Level::Error, "audit file " + file + " cannot be written: " + problem +
                                " (entries go on in the log)");
    if (recovered) m_log(Level::Info, "audit file " + file + " written again");
}

std::deque<AuditEntry> Audit::recent() const {
    std::lock_guard lock(m_mutex);
    return m_recent;
}

std::string Audit::recentJson(std::size_t limit) const {
    const std::deque<AuditEntry> r = recent();
    std::string s = "[";
    // Skips the oldest entries: with 500 kept and a limit of 100, from is 400.
    const std::size_t from = r.size() > limit ? r.size() - limit : 0;
    for (std::size_t i = from; i < r.size(); ++i) s += (i > from ? "," : "") + r[i].json();
    return s + "]";
}

}  // namespace kv52::daemon
