/*
 * Lays out records, tables and module sheets as tab-separated text, CSV or compact JSON. Register
 * words first become a Cell or Field that carries the shown text, the JSON value and, for a sensor
 * error, a reason. For JSON the writer builds a whole tree with Object and prints it through
 * WriteJson; for text and CSV it streams the cells straight out. A missing value stays visible in
 * every format: null plus a reason key, an empty CSV cell, or the shown text.
 */
#include "cli/output.h"

#include "module/module_values.h"

namespace kv52::cli {

namespace {

std::string ReasonKey(const std::string& key) {
    return key + "_error";
}

// Builds the JSON object recursively: a field with members becomes a nested object and its own
// json is ignored. inText plays no part here, so JSON-only fields appear too. The reason key is
// added right after its value, and the ordered type keeps it there: a field "t" without a value
// gives "t":null,"t_error":"...".
Json Object(const Record& r) {
    Json j = Json::object();
    for (const Field& f : r) {
        j[f.key] = f.members.empty() ? f.json : Object(f.members);
        if (!f.reason.empty()) j[ReasonKey(f.key)] = f.reason;
    }
    return j;
}

// A CSV cell without a value is empty, as the overview's log has it.
const std::string& CsvText(const Cell& c) {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string kEmpty;
    return c.reason.empty() ? c.text : kEmpty;
}

}  // namespace

Field JsonOnly(std::string key, Json json) {
    return Field{std::move(key), {}, std::move(json), false};
}

// The register word itself is dropped here; a caller that wants it in JSON adds it as a field of
// its own through JsonOnly.
Field ShownField(std::string key, const ValueDef& v, std::uint16_t word) {
    Cell c = CellOf(v, word);
    Field f{std::move(key), std::move(c.text), std::move(c.json)};
    f.reason = std::move(c.reason);
    return f;
}

Cell CellOf(const ValueDef& v, std::uint16_t word) {
    // The reason decides the JSON value, so it is fetched first: JsonValue is asked only for a
    // word that holds a value. The text comes from ShowValue in both cases.
    std::string reason = NoValueReason(v, word);
    Json json = reason.empty() ? Json(JsonValue(v, word)) : Json(nullptr);
    return Cell{ShowValue(v, word), std::move(json), word, std::move(reason)};
}

void WriteJson(std::ostream& out, const Json& j) {
    // nlohmann's own dump escapes control characters differently and refuses bytes that are
    // not UTF-8 (a device path may hold any); strings keep kv52ctl's escaping.
    switch (j.type()) {
        case Json::value_t::object: {
            out << "{";
            bool first = true;
            for (const auto& [k, v] : j.items()) {
                out << (first ? "" : ",") << JsonString(k) << ":";
                WriteJson(out, v);
                first = false;
            }
            out << "}";
            return;
        }
        case Json::value_t::array: {
            out << "[";
            for (std::size_t i = 0; i < j.size(); ++i) {
                if (i) out << ",";
                WriteJson(out, j[i]);
            }
            out << "]";
            return;
        }
        case Json::value_t::string:
            out << JsonString(j.get_ref<const std::string&>());
            return;
        // Numbers, booleans and null contain no strings, so the library's own dump is enough for
        // them.
        default:
            out << j.dump();
    }
}

// Nested members are flattened into the same line. `first` is passed by reference so that the
// separator logic carries on across the recursion, with no doubled or missing separator at the
// edges of a group.
void OutputWriter::fields(const Record& r, char separator, bool& first) {
    for (const Field& f : r) {
        if (!f.members.empty()) {
            fields(f.members, separator, first);
            continue;
        }
        if (!f.inText) continue;
        if (!first) m_out << separator;
        // Only the text is left out for a CSV field without a value; its separator is already
        // written and `first` is still cleared, so later columns stay in place. A failed first
        // field followed by 5 gives ",5".
        if (m_format != Format::Csv || f.reason.empty()) m_out << f.text;
        first = false;
    }
}

void OutputWriter::header(const std::vector<std::string>& columns) {
    if (m_format == Format::Json) return;
    const char* const separator = m_format == Format::Csv ? "," : "\t";
    for (std::size_t i = 0; i < columns.size(); ++i) m_out << (i ? separator : "") << columns[i];
    m_out << "\n";
}

void OutputWriter::record(const Record& r) {
    if (m_format == Format::Json) {
        WriteJson(m_out, Object(r));
    } else {
        bool first = true;
        fields(r, m_format == Format::Csv ? ',' : '\t', first);
    }
    m_out << "\n";
}

void OutputWriter::table(const std::vector<Record>& rows, const Record& envelope,
                         const std::string& key) {
    // Text and CSV ignore both envelope and key, and print nothing for an empty table. JSON still
    // prints an empty array.
    if (m_format != Format::Json) {
        for (const Record& r : rows) record(r);
        return;
    }
    Json list = Json::array();
    for (const Record& r : rows) list.push_back(Object(r));
    if (key.empty()) {
        WriteJson(m_out, list);
    } else {
        Json j = Object(envelope);
        j[key] = std::move(list);
        WriteJson(m_out, j);
    }
    m_out << "\n";
}

void OutputWriter::sheet(const Sheet& s) {
    // The first column sets the number of channel rows for JSON and text, so every other column
    // must have at least as many cells. CSV goes by each column's own size.
    const std::size_t channels = s.channels.empty() ? 0 : s.channels.front().cells.size();
    switch (m_format) {
        case Format::Json: {
            Json module = Json::object();
            for (const auto& m : s.module) {
                module[m.name] = m.cell.json;
                if (!m.cell.reason.empty()) module[ReasonKey(m.name)] = m.cell.reason;
            }
            Json rows = Json::array();
            for (std::size_t ch = 0; ch < channels; ++ch) {
                Json row = Json::object();
                row["ch"] = ch + 1;
                for (const auto& c : s.channels) {
                    row[c.name] = c.cells[ch].json;
                    if (!c.cells[ch].reason.empty()) row[ReasonKey(c.name)] = c.cells[ch].reason;
                }
                rows.push_back(std::move(row));
            }
            Json j = Json::object();
            j["module"] = std::move(module);
            j["channels"] = std::move(rows);
            WriteJson(m_out, j);
            m_out << "\n";
            return;
        }
        case Format::Csv:
            m_out << "name,ch,value,raw\n";
            // Module-wide values leave the ch cell empty. The raw word is written even when the
            // value cell is empty, so a sensor error on channel 3 reads "name,3,,raw".
            for (const auto& m : s.module)
                m_out << m.name << ",," << CsvText(m.cell) << "," << m.cell.raw << "\n";
            for (const auto& c : s.channels)
                for (std::size_t ch = 0; ch < c.cells.size(); ++ch)
                    m_out << c.name << "," << ch + 1 << "," << CsvText(c.cells[ch]) << ","
                          << c.cells[ch].raw << "\n";
            return;
        case Format::Text:
            for (const auto& m : s.module) {
                std::string name = m.name;
                // Pads the name to 12 characters so the values line up. A longer name would be
                // cut, and one of exactly 12 would touch its value.
                name.resize(12, ' ');
                m_out << name << m.cell.text << "\n";
            }
            m_out << "\nCH";
            for (const auto& c : s.channels) m_out << "\t" << c.name;
            m_out << "\n";
            for (std::size_t ch = 0; ch < channels; ++ch) {
                m_out << ch + 1;
                for (const auto& c : s.channels) m_out << "\t" << c.cells[ch].text;
                m_out << "\n";
            }
            return;
    }
}

}  // namespace kv52::cli
