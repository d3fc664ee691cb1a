// The temperature log: a header with the module's ID, station, line and start time, then one
// row per reading, each written through to the file at once. When the file cannot take a row
// (disk full, file removed) the log stops with a message and the rows before stay intact.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv52::overview {

using WallTime = std::chrono::system_clock::time_point;

// Local time in ISO 8601 with milliseconds and the zone's offset: 2026-12-15T09:30:01.250+01:00.
std::string IsoLocalTime(WallTime t);

struct CsvHeader {
    std::uint16_t moduleId = 0;
    int station = 0;
    std::string line;  // "9600 8N1"
    WallTime start;
};
std::string CsvHeaderText(const CsvHeader& h);
// time, then 32 temperatures in °C with one decimal; a sensor error leaves its field empty.
std::string CsvRowText(WallTime t, const std::vector<std::optional<double>>& celsius);

class CsvLog {
  public:
    CsvLog() = default;
    ~CsvLog();
    CsvLog(const CsvLog&) = delete;
    CsvLog& operator=(const CsvLog&) = delete;

    // Creates (or truncates) the file and writes the header; false with error() set.
    bool open(const std::string& path, const CsvHeader& header);
    // One row, written through; false (and the log closed) when the file did not take it.
    bool append(WallTime t, const std::vector<std::optional<double>>& celsius);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    const std::string& path() const { return m_path; }
    const std::string& error() const { return m_error; }
    std::uint64_t rows() const { return m_rows; }

  private:
    bool writeAll(const std::string& text);
    void fail(const std::string& why);

    int m_fd = -1;
    std::string m_path;
    std::string m_error;
    std::uint64_t m_rows = 0;
    long long m_good = 0;  // file length after the last complete row
};

}  // namespace kv52::overview
