// kv52ctl's output in the format the user asked for. Commands hand over records and tables;
// the writer alone knows how text (tab-separated), CSV and JSON lay them out.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "module/module_values.h"

namespace kv52::cli {

// Object members keep the order they were added in.
using Json = nlohmann::ordered_json;

enum class Format { Text, Json, Csv };

// One field of a record: as text and CSV show it, and as JSON gives it. A field with members
// is a nested object in JSON and its members' texts in a row.
struct Field {
    std::string key;
    std::string text;
    Json json;
    bool inText = true;  // false: JSON only (the raw word next to a shown value, ...)
    std::vector<Field> members = {};
    // Why the field holds no value (a sensor error): JSON gives null and the reason beside it
    // as "KEY_error", CSV an empty cell, text the field's text.
    std::string reason = {};
};
using Record = std::vector<Field>;

Field JsonOnly(std::string key, Json json);

// A value of the module: shown, as JSON, and the register word.
struct Cell {
    std::string text;
    Json json;
    std::uint16_t raw = 0;
    std::string reason = {};  // as Field::reason
};
// A register word as a field and as a cell: shown in kv52ctl's words, a number in JSON where
// the value is numeric, no value (null, the reason beside it) for a sensor error.
Field ShownField(std::string key, const ValueDef& v, std::uint16_t word);
Cell CellOf(const ValueDef& v, std::uint16_t word);
// Every value of a module: the module-wide ones, then one column of 32 channel cells each.
struct Sheet {
    struct Named {
        std::string name;
        Cell cell;
    };
    struct Column {
        std::string name;
        std::vector<Cell> cells;  // by channel
    };
    std::vector<Named> module;
    std::vector<Column> channels;
};

class OutputWriter {
  public:
    OutputWriter(std::ostream& out, Format format) : m_out(out), m_format(format) {}

    // Column names: a line in text and CSV; nothing in JSON.
    void header(const std::vector<std::string>& columns);
    // One line: the text fields separated by tabs (CSV: commas), or one JSON object.
    void record(const Record& r);
    // Rows, one line each; in JSON one array, under `key` of an object that starts with the
    // `envelope` fields when a key is given.
    void table(const std::vector<Record>& rows, const Record& envelope = {},
               const std::string& key = {});
    // A module's values: aligned name/value lines then a channel table; CSV one row per value
    // and channel; JSON {"module":{...},"channels":[...]}.
    void sheet(const Sheet& s);
    void flush() { m_out << std::flush; }

  private:
    void fields(const Record& r, char separator, bool& first);

    std::ostream& m_out;
    Format m_format;
};

// JSON as kv52ctl has always written it: no spaces, strings escaped by JsonString (values.h).
void WriteJson(std::ostream& out, const Json& j);

}  // namespace kv52::cli
