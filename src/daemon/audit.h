// The audit of writes: every attempt to change a module, allowed or not, from any door, is one
// entry: when, which door, who, which module and value, what it held, what was to be written,
// and the result. Each entry is one JSON line appended to the audit file (created 0640; a file
// that cannot be written is told in the log, never fatal), one log line, and the latest entries
// stay in memory for the console.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/log.h"

namespace kv52::daemon {

enum class Door { Console, Mqtt, ModbusTcp };
const char* DoorName(Door d);  // "console", "mqtt", "modbus_tcp"

struct AuditEntry {
    double time = 0;  // seconds since 1970
    Door door = Door::Console;
    std::string who;
    std::string module;
    std::string value;  // "ch7.offset", or a register ("register 0x01F4") from Modbus TCP
    std::optional<std::string> old;  // as shown; nullopt when kv52d did not know it
    std::optional<std::string> wanted;
    std::string result;  // "confirmed", "differs", "no_reply", "exception", "refused"
    std::string detail;
    // One line of JSON: {"time":"2026-12-18T07:20:00.000Z","door":...,"who":...,"module":...,
    // "value":...,"old":...,"new":...,"result":...,"detail":...}
    std::string json() const;
};

class Audit {
  public:
    static constexpr std::size_t kRecent = 500;

    // `file` empty: no file, the log and memory only.
    explicit Audit(std::string file = {}, std::size_t recent = kRecent);

    void setLog(std::function<void(Level, const std::string&)> log) { m_log = std::move(log); }
    // The time stamped on entries (seconds since 1970): the system's clock by default.
    void setClock(std::function<double()> clock) { m_clock = std::move(clock); }
    void setFile(std::string file);

    // Stamps the time (when the entry has none), appends, logs, keeps. Thread-safe.
    void add(AuditEntry entry);

    // The latest entries, oldest first, at most `limit`: a JSON array of AuditEntry::json.
    std::string recentJson(std::size_t limit = kRecent) const;
    std::deque<AuditEntry> recent() const;

  private:
    std::function<void(Level, const std::string&)> m_log;
    std::function<double()> m_clock;
    mutable std::mutex m_mutex;
    std::string m_file;
    std::size_t m_capacity;
    std::deque<AuditEntry> m_recent;
    std::string m_fileError;  // told once until the file works again
};

}  // namespace kv52::daemon
