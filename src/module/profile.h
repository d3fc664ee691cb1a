// Configuration profiles: the module's settings as a JSON file people can read and edit, in the
// units the tool shows them (offset in °C, K and B as numbers, type, enable, parity and stop bits
// by name, baud rate as a number). A profile may name only some values; only those are compared
// and applied. Metadata and a snapshot of the read-only values are kept, never written.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/module_values.h"
#include "module/write_plan.h"

namespace kv52::profile {

inline constexpr std::string_view kFormat = "kv52-profile";
// The newest format version this tool reads and writes: the highest `since` of the catalog.
inline constexpr int kVersion = [] {
    int v = 1;
    for (const auto& value : catalog::kValues) v = value.since > v ? value.since : v;
    return v;
}();

struct Meta {
    std::optional<std::uint16_t> id;  // the module's random ID when it was saved
    std::string saved;                // local time, ISO 8601
    std::string tool;                 // the program and version that saved it
    std::string note;                 // free text
};

// One value a profile names.
struct Setting {
    std::string key;        // where it stands in the file: "module.baud", "channels.7.k"
    const ValueDef* value;  // which value
    int channel;            // 0..31, -1 for a module-wide value
    std::uint16_t reg;
    std::uint16_t word;
};

struct Profile {
    Meta meta;
    std::vector<Setting> settings;  // writable values: module-wide first, then by channel
    nlohmann::ordered_json snapshot = nlohmann::ordered_json::object();  // read-only values

    // The registers the profile sets, with their words.
    RegisterValues wanted() const;
};

struct Loaded {
    std::optional<Profile> profile;  // unset when the text is refused
    std::string error;               // names the key and the problem
};
Loaded ParseProfile(std::string_view text);
// The same over another list of values (a catalog with values added later, in tests).
Loaded ParseProfile(std::string_view text, const std::vector<ValueDef>& values);
// The newest version a list of values makes (the highest `since`), and the version a file of
// this profile is written with: the lowest that holds every value it names.
int FormatVersion(const std::vector<ValueDef>& values);
int VersionFor(const Profile& p);
// Reads and parses a file; a file that cannot be read says why.
Loaded LoadProfileFile(const std::string& path);

// The JSON text of a profile, two-space indented, ending in a newline.
std::string ToJson(const Profile& profile);
// Writes a file atomically: a temporary file beside it, flushed to disk, renamed over it. An
// empty string on success, else why it failed (and no file of that name was touched).
std::string SaveProfileFile(const std::string& path, const std::string& text);

// Every register a profile of a whole module holds (writable values) or snapshots (read-only
// values), as block reads: start and count.
using Block = catalog::Block;
std::vector<Block> ModuleReadPlan();
// The profile of a module from a read of ModuleReadPlan(): every writable value, the read-only
// ones as a snapshot, the random ID in the metadata. Values the file cannot name (a type code
// or baud index outside the lists) are left out and listed in `skipped`.
Profile FromModule(const RegisterValues& module, Meta meta,
                   std::vector<std::string>* skipped = nullptr);

// Station, baud rate, parity and stop bits: they change how the module is reached after its
// next restart.
bool IsLineSetting(std::uint16_t reg);

// A profile's settings as a command writes them: the line settings apart from the rest, since
// they are written only on request and last.
struct Writes {
    RegisterValues values;  // everything but the line settings
    RegisterValues line;    // station, baud rate, parity, stop bits
};
Writes WritesOf(const Profile& p);
// The first setting whose write would leave the module out of the tools' reach (stop bits 1.5),
// with why. Only what is written counts: with `withLine` false the line settings are not
// written, so a profile saved from a module at stop bits 1.5 is read, compared and applied as
// it stands.
struct Unreachable {
    std::string key;  // "module.stop"
    std::string why;  // UnreachableReason's words
};
std::optional<Unreachable> UnreachableWrite(const Profile& p, bool withLine);

struct Difference {
    std::string key;
    std::string module;  // as the tool shows it; "?" when the module's value is unknown
    std::string profile;
};
// The values of the profile that the module does not hold.
std::vector<Difference> Compare(const Profile& profile, const RegisterValues& module);

}  // namespace kv52::profile
