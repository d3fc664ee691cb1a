// The CSV log on real files: the header and rows, and how it stops when the file cannot take
// a row.
#include "overview/csv_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv52::overview {
namespace {

using namespace std::chrono;

// Counts from the Unix epoch, so At(5) is five milliseconds into 1970 and the expected texts never
// depend on the clock.
WallTime At(long long ms) {
    return WallTime{milliseconds(ms)};
}

// One reading of 32 channels in steps of one: Temps(20.0) runs from 20.0 for CH1 to 51.0 for CH32,
// so a shifted column shows.
std::vector<std::optional<double>> Temps(double first) {
    std::vector<std::optional<double>> t(32);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = first + static_cast<double>(i);
    return t;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class CsvTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC-1", 1);  // one hour east of UTC, so the offset shows
        tzset();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kv52_csv_XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/log.csv";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir, path;
    CsvHeader header{4321, 1, "9600 8N1", At(1'765'000'000'000)};
};

TEST_F(CsvTest, LocalTimeInIso8601WithMillisecondsAndOffset) {
    EXPECT_EQ(IsoLocalTime(At(1'765'000'000'250)), "2025-12-06T06:46:40.250+01:00");
    EXPECT_EQ(IsoLocalTime(At(5)), "1970-01-01T01:00:00.005+01:00");
}

TEST_F(CsvTest, HeaderThenOneRowPerReadingWithEmptyFieldsForSensorErrors) {
    CsvLog log;
    ASSERT_TRUE(log.open(path, header)) << log.error();
    auto t = Temps(20.0);
    // Index 1 is CH2: its field stays empty between two commas, while CH1 and CH4 keep 20.0 and
    // 23.0.
    t[1] = std::nullopt;
    t[2] = -0.5;
    ASSERT_TRUE(log.append(At(1'765'000'001'000), t));
    // Written through: the row is in the file before the log is closed.
    const std::string text = ReadFile(path);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[0], "module_id,4321");
    EXPECT_EQ(all[1], "station,1");
    EXPECT_EQ(all[2], "line,9600 8N1");
    EXPECT_EQ(all[3], "start,2025-12-06T06:46:40.000+01:00");
    EXPECT_EQ(all[4].substr(0, 17), "time,CH1,CH2,CH3,");
    EXPECT_EQ(all[4].substr(all[4].size() - 5), ",CH32");
    EXPECT_EQ(all[5].substr(0, 50), "2025-12-06T06:46:41.000+01:00,20.0,,-0.5,23.0,24.0");
    // The time and 32 channels make 33 fields, hence 32 commas; the empty CH2 field must keep its
    // own.
    EXPECT_EQ(std::count(all[5].begin(), all[5].end(), ','), 32);
    EXPECT_EQ(log.rows(), 1u);
}

TEST_F(CsvTest, AFileThatCannotBeCreatedSaysWhy) {
    CsvLog log;
    EXPECT_FALSE(log.open(dir + "/missing/log.csv", header));
    EXPECT_NE(log.error().find("无法打开记录文件"), std::string::npos);
    // /dev/full opens normally but fails each write for lack of space, so this reaches the write
    // error and not the open error above.
    EXPECT_FALSE(log.open("/dev/full", header)) << "a full disk refuses the header";
    EXPECT_NE(log.error().find("无法写入记录文件"), std::string::npos) << log.error();
}

TEST_F(CsvTest, AFullDiskStopsTheLogAndLeavesOnlyWholeRows) {
    CsvLog log;
    ASSERT_TRUE(log.open(path, header));
    ASSERT_TRUE(log.append(At(0), Temps(1)));
    // The expected size after the second row, header included. Times and values of equal width
    // make each row equally long, so one row's text can stand for the next.
    const auto twoRows = std::filesystem::file_size(path) + CsvRowText(At(0), Temps(1)).size();
    // The file may grow by one and a half rows more: the second row fits, the third only half.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the
    // write fail with an error that append can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old;
    // Only the soft limit drops, so the old value can be put back without privileges.
    limit.rlim_cur = twoRows + CsvRowText(At(0), Temps(1)).size() / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool second = log.append(At(1000), Temps(1));
    const bool third = log.append(At(2000), Temps(1));
    // The limit holds for the whole process, so it is lifted before the checks, whose output may
    // itself go to a file.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(second);
    EXPECT_FALSE(third);
    EXPECT_FALSE(log.isOpen());
    EXPECT_NE(log.error().find("无法写入记录文件"), std::string::npos) << log.error();
    EXPECT_EQ(std::filesystem::file_size(path), twoRows) << "the half row is cut off";
    // The limit is lifted by now and the row would fit, so this refusal comes from the log's
    // stopped state.
    EXPECT_FALSE(log.append(At(3000), Temps(1))) << "stopped for good";
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(CsvTest, AFileRemovedWhileLoggingStopsTheLogWithAMessage) {
    CsvLog log;
    ASSERT_TRUE(log.open(path, header));
    ASSERT_TRUE(log.append(At(0), Temps(1)));
    // On Linux an open file still takes writes after its name is removed, so a write error alone
    // would not reveal this.
    std::filesystem::remove(path);
    EXPECT_FALSE(log.append(At(1000), Temps(1)));
    EXPECT_NE(log.error().find("已被删除"), std::string::npos) << log.error();
    EXPECT_FALSE(log.isOpen());
}

}  // namespace
}  // namespace kv52::overview
