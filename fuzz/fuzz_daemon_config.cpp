// kv52d's configuration file: any text into the parser. A file is either refused with at
// least one error naming where, or read into a configuration that keeps every rule of the
// file: names and unit ids once each, no unit 0, stations 1-247, topic-level names.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "daemon/config.h"
#include "fuzz_check.h"

using namespace kv52::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Every file named is kv52d's own, readable by it alone: the fuzzer explores the text.
    FileCheck files;
    files.facts = [](const std::string&) { return std::optional<FileFacts>(FileFacts{0600, 0, 0}); };
    files.userName = [](unsigned uid) { return std::to_string(uid); };
    files.groupName = [](unsigned gid) { return std::to_string(gid); };
    const ConfigResult r = ParseConfig(text, files);
    if (!r.config) {
        FUZZ_CHECK(!r.errors.empty());
        for (const ConfigError& e : r.errors) FUZZ_CHECK(!e.message.empty() && e.line >= 0);
        return 0;
    }
    FUZZ_CHECK(r.errors.empty());
    FUZZ_CHECK(!r.config->lines.empty());
    std::set<std::string> names;
    std::set<int> units;
    for (const LineConfig& l : r.config->lines) {
        FUZZ_CHECK(!l.port.empty() && !l.modules.empty());
        for (const ModuleConfig& m : l.modules) {
            FUZZ_CHECK(m.station >= 1 && m.station <= 247);
            FUZZ_CHECK(m.unit >= 1 && m.unit <= 255);
            FUZZ_CHECK(IsTopicLevel(m.name));
            FUZZ_CHECK(names.insert(m.name).second);
            FUZZ_CHECK(units.insert(m.unit).second);
        }
    }
    if (r.config->mqtt) FUZZ_CHECK(!r.config->mqtt->prefix.empty());
    return 0;
}
