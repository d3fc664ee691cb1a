// The output writer: one small table, record and sheet in text, CSV and JSON.
#include "cli/output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kv52::cli::test {
namespace {

struct FormatCase {
    const char* name;
    Format format;
    const char* table;   // header, then two rows under an envelope
    const char* record;  // a record with a nested group
    const char* sheet;
};

const std::vector<Record>& Rows() {
    static const std::vector<Record> rows = {
        {Field{"ch", "CH1", 1}, Field{"value", "25.3", 25.3}, JsonOnly("raw", 253)},
        {Field{"ch", "CH2", 2}, Field{"value", "error", nullptr, true, {}, "sensor error"},
         JsonOnly("raw", 63488)},
    };
    return rows;
}

Sheet SmallSheet() {
    Sheet s;
    s.module = {{"station", {"1", 1, 1}},
                {"stop", {"1.0", "1.0", 0}},
                {"module-temp", {"error", nullptr, 63488, "sensor error"}}};
    s.channels = {{"temp", {{"20", 20, 200}, {"error", nullptr, 63488, "sensor error"}}},
                  {"type", {{"NTC", "NTC", 31}, {"PT100", "PT100", 0}}}};
    return s;
}

class OutputWriterTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(OutputWriterTest, LaysOutTheSameDataInEachFormat) {
    const FormatCase& c = GetParam();
    std::ostringstream table, record, sheet;
    OutputWriter t(table, c.format);
    t.header({"ch", "value"});
    t.table(Rows(), {JsonOnly("name", "temp")}, "channels");
    EXPECT_EQ(table.str(), c.table);

    Field group{"values", {}, {}};
    group.members = {Field{"CH1", "21.5", 21.5}, Field{"CH2", "off", "off"},
                     Field{"CH3", "error", nullptr, true, {}, "sensor error"}};
    OutputWriter(record, c.format).record({Field{"time", "T", "T"}, JsonOnly("name", "x"), group});
    EXPECT_EQ(record.str(), c.record);

    OutputWriter(sheet, c.format).sheet(SmallSheet());
    EXPECT_EQ(sheet.str(), c.sheet);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputWriterTest,
    ::testing::Values(
        // A sensor error: "error" in text, an empty CSV cell, null with the reason in JSON.
        FormatCase{"Text", Format::Text, "ch\tvalue\nCH1\t25.3\nCH2\terror\n",
                   "T\t21.5\toff\terror\n",
                   "station     1\nstop        1.0\nmodule-temp error\n\nCH\ttemp\ttype\n"
                   "1\t20\tNTC\n2\terror\tPT100\n"},
        FormatCase{"Csv", Format::Csv, "ch,value\nCH1,25.3\nCH2,\n", "T,21.5,off,\n",
                   "name,ch,value,raw\nstation,,1,1\nstop,,1.0,0\nmodule-temp,,,63488\n"
                   "temp,1,20,200\ntemp,2,,63488\ntype,1,NTC,31\ntype,2,PT100,0\n"},
        FormatCase{"Json", Format::Json,
                   "{\"name\":\"temp\",\"channels\":[{\"ch\":1,\"value\":25.3,\"raw\":253},"
                   "{\"ch\":2,\"value\":null,\"value_error\":\"sensor error\",\"raw\":63488}]}\n",
                   "{\"time\":\"T\",\"name\":\"x\",\"values\":{\"CH1\":21.5,\"CH2\":\"off\","
                   "\"CH3\":null,\"CH3_error\":\"sensor error\"}}\n",
                   "{\"module\":{\"station\":1,\"stop\":\"1.0\",\"module-temp\":null,"
                   "\"module-temp_error\":\"sensor error\"},\"channels\":[{\"ch\":1,\"temp\":20,"
                   "\"type\":\"NTC\"},{\"ch\":2,\"temp\":null,\"temp_error\":\"sensor error\","
                   "\"type\":\"PT100\"}]}\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputWriterTest, AListWithoutKeyIsABareArray) {
    std::ostringstream out;
    OutputWriter(out, Format::Json).table({});
    EXPECT_EQ(out.str(), "[]\n");
}

// Device paths may hold any byte: control characters as \u00XX, other bytes untouched (not
// nlohmann's \n or its refusal of bytes that are not UTF-8).
TEST(OutputWriterTest, JsonStringsKeepEveryByteOfAPath) {
    std::ostringstream out;
    OutputWriter(out, Format::Json).record({Field{"path", "", "/dev/a\tb\n\"c\"\\\xff"}});
    EXPECT_EQ(out.str(), "{\"path\":\"/dev/a\\u0009b\\u000a\\\"c\\\"\\\\\xff\"}\n");
}

}  // namespace
}  // namespace kv52::cli::test
