/*
 * Reads, checks, writes and compares profiles, the JSON files that hold a module's settings.
 * ParseProfile turns text into a Profile: Read walks the JSON tree, Encode turns each setting into
 * its register word, and a problem is thrown as Refused and comes back as the error text of
 * Loaded. FromModule builds the same structure from registers already read, ToJson writes it out
 * and SaveProfileFile puts it on disk. WritesOf, UnreachableWrite and Compare work on the finished
 * settings. Settings point into the value table they were read with, so that table has to outlive
 * the profile.
 */
#include "module/profile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv52::profile {

namespace {

using Json = nlohmann::ordered_json;

// Which values a file names where, from the catalog: writable values are settings, read-only
// ones a snapshot at most.
bool IsSetting(const ValueDef& v, bool perChannel) {
    return v.perChannel == perChannel && v.writable;
}
bool IsReadOnly(const ValueDef& v, bool perChannel) {
    return v.perChannel == perChannel && !v.writable;
}

// "a, b and c" of the settings of one kind.
// The values in the order a file lists them: a channel's type and enable first, as profiles
// have always been written; every other value follows in the catalog's order.
const std::vector<ValueDef>& FileOrder() {
    // A sorted copy of AllValues, made once and kept until the program ends; profiles from
    // ParseProfile(text) and FromModule hold pointers into it.
    static const std::vector<ValueDef> values = [] {
        std::vector<ValueDef> v = AllValues();
        const auto rank = [](const ValueDef& d) {
            return d.name == "type" ? 0 : d.name == "enable" ? 1 : 2;
        };
        // The sort has to be stable: everything but type and enable shares rank 2 and would
        // otherwise lose the catalog's order.
        std::stable_sort(v.begin(), v.end(), [&rank](const ValueDef& a, const ValueDef& b) {
            return rank(a) < rank(b);
        });
        return v;
    }();
    return values;
}

std::string KeyList(const std::vector<ValueDef>& values, bool perChannel) {
    std::vector<std::string_view> names;
    for (const auto& v : values)
        if (IsSetting(v, perChannel)) names.push_back(v.name);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    return out;
}

// Matches exactly, unlike FindValue, which ignores case: a key \"Type\" is not found here and is
// refused as unknown.
const ValueDef* Find(const std::vector<ValueDef>& values, std::string_view name) {
    for (const auto& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

// Largest file read: a whole module with its snapshot is about 10 kB.
constexpr std::uintmax_t kMaxFileBytes = 1 << 20;

// Carries a refusal from any depth of Read up to ParseProfile, which catches it, so it does not
// reach the callers of this module.
struct Refused {
    std::string message;
};

// Being noreturn, it lets callers go on after the check as if the value were good, for instance
// use a found pointer without testing it again.
[[noreturn]] void Refuse(const std::string& key, const std::string& problem) {
    throw Refused{key + ": " + problem};
}

std::string Kind(const Json& j) {
    if (j.is_string()) return "text";
    if (j.is_boolean()) return "true/false";
    if (j.is_number()) return "a number";
    if (j.is_object()) return "an object";
    if (j.is_array()) return "a list";
    return "null";
}

// Encode demands a JSON number for these encodings and a string for the others, so a baud rate is
// written 9600 and not \"9600\".
bool Numeric(const ValueDef& v) {
    switch (v.value->encoding) {
        case catalog::Encoding::Tenths:
        case catalog::Encoding::Number:
        case catalog::Encoding::Station:
        case catalog::Encoding::BaudIndex:
            return true;
        default:
            return false;
    }
}

// The version rule: a value arrives in the format version its catalog row names (`since`). A
// file may name only the values of the version it declares, and any file of this version or an
// older one loads (what it does not name is simply not compared nor applied). A file is written
// with the lowest version that holds every value it names, so a tool that knows fewer values
// still reads it unless it uses a newer value.
void CheckSince(const std::string& key, const ValueDef& v, int version) {
    // A value with since 2 in a file that declares version 1 is refused, even when this tool knows
    // the value.
    if (v.value->since > version)
        Refuse(key, std::string(v.name) + " arrived in version " + std::to_string(v.value->since) +
                        " of the format; this file declares version " + std::to_string(version));
}

// A value of the file as the register word it stands for, with the tool's ranges and lists.
std::uint16_t Encode(const std::string& key, const ValueDef& v, const Json& j) {
    std::string text;
    if (Numeric(v)) {
        if (!j.is_number()) Refuse(key, "expected a number, found " + Kind(j));
        // Numbers go back to text so that EncodeValue can apply the same parsing and ranges as for
        // a typed value; dump keeps 25.3 as 25.3.
        text = j.is_number_float() ? j.dump() : std::to_string(j.get<long long>());
        // Unsigned numbers are converted again in their own type: 18446744073709551615 taken as
        // long long would become -1, which could pass as a valid value.
        if (j.is_number_unsigned()) text = std::to_string(j.get<unsigned long long>());
    } else {
        if (!j.is_string())
            Refuse(key, "expected text (" + std::string(v.help) + "), found " + Kind(j));
        text = j.get<std::string>();
    }
    const Encoded e = EncodeValue(v, text);
    if (e.status != Encoded::Ok) Refuse(key, e.message);
    return e.word;
}

// The key must exist, as at() throws otherwise; callers test contains first or take the name from
// the object itself. The returned reference points into the parent and lives as long as it does.
const Json& Object(const Json& parent, const std::string& name, const std::string& key) {
    const Json& j = parent.at(name);
    if (!j.is_object()) Refuse(key, "expected an object, found " + Kind(j));
    return j;
}

Meta ReadMeta(const Json& j) {
    Meta m;
    for (const auto& [name, value] : j.items()) {
        const std::string key = "meta." + name;
        if (name == "id") {
            // The type test comes first, since get would throw on text. An unsigned number too
            // large for long long turns negative or lands above 65535, or wraps to a value that
            // the two bounds then judge.
            if (!value.is_number_integer() || value.get<long long>() < 0 ||
                value.get<long long>() > 65535)
                Refuse(key, "expected a whole number from 0 to 65535");
            m.id = static_cast<std::uint16_t>(value.get<long long>());
        } else if (name == "saved" || name == "tool" || name == "note") {
            if (!value.is_string()) Refuse(key, "expected text, found " + Kind(value));
            (name == "saved"  ? m.saved
             : name == "tool" ? m.tool
                              : m.note) = value.get<std::string>();
        } else {
            Refuse(key, "unknown key (meta holds id, saved, tool and note)");
        }
    }
    return m;
}

// The values of one channel object, for the channels it covers.
void ReadChannel(const Json& j, const std::string& where, int from, int to,
                 const std::vector<ValueDef>& values, int version,
                 std::map<std::pair<int, std::string>, Setting>& out) {
    // from and to are zero-based and inclusive. Entries are keyed by channel and name, so a later
    // call for the same pair replaces the earlier setting.
    for (const auto& [name, value] : j.items()) {
        const std::string key = where + "." + name;
        const ValueDef* found = Find(values, name);
        // Tested before the unknown-key case, which would also catch a read-only value but with a
        // less helpful message.
        if (found && IsReadOnly(*found, true))
            Refuse(key, "read only: it is never written (a saved value belongs in the snapshot)");
        // A module-wide name is refused here as well, because IsSetting also compares perChannel.
        if (!found || !IsSetting(*found, true))
            Refuse(key, "unknown key (a channel holds " + KeyList(values, true) + ")");
        const ValueDef& v = *found;
        CheckSince(key, v, version);
        const std::uint16_t word = Encode(key, v, value);
        for (int ch = from; ch <= to; ++ch) {
            // The key names the single channel even when the value came from \"all\": index 4 is
            // reported as channels.5, the number used in files.
            out[{ch, name}] = Setting{"channels." + std::to_string(ch + 1) + "." + name, &v, ch,
                                      RegisterOf(v, ch), word};
        }
    }
}

// Checks run from the outside in. Format and version come before the unknown keys, so a file from
// a newer tool is refused for its version and not for a key this tool does not know.
Profile Read(const Json& root, const std::vector<ValueDef>& values) {
    const int formatVersion = FormatVersion(values);
    if (!root.is_object()) Refuse("(file)", "expected a JSON object, found " + Kind(root));
    if (!root.contains("format")) Refuse("format", "missing: this is not a kv52 profile");
    if (root["format"] != kFormat)
        Refuse("format", "this is not a kv52 profile (expected \"" + std::string(kFormat) +
                             "\", found " + root["format"].dump() + ")");
    if (!root.contains("version")) Refuse("version", "missing");
    const Json& version = root["version"];
    // The type is tested before get, so a version given as text or as 1.5 is refused here with its
    // value shown.
    if (!version.is_number_integer() || version.get<long long>() < 1)
        Refuse("version", "expected a whole number from 1, found " + version.dump());
    if (version.get<long long>() > formatVersion)
        Refuse("version", std::to_string(version.get<long long>()) +
                              " is newer than this tool reads (" + std::to_string(formatVersion) +
                              "); use a newer kv52 tool");
    // The cast cannot lose anything: the version is at least 1 and at most formatVersion, itself
    // an int.
    const int fileVersion = static_cast<int>(version.get<long long>());
    for (const auto& [name, value] : root.items()) {
        if (name != "format" && name != "version" && name != "meta" && name != "module" &&
            name != "channels" && name != "snapshot")
            Refuse(name,
                   "unknown key (a profile holds format, version, meta, module, channels "
                   "and snapshot)");
    }

    Profile p;
    if (root.contains("meta")) p.meta = ReadMeta(Object(root, "meta", "meta"));
    if (root.contains("module")) {
        const Json& module = Object(root, "module", "module");
        // This pass goes over the file's keys and refuses what does not belong. The next one goes
        // over the value table, so the settings come out in its order whatever order the file
        // uses.
        for (const auto& [name, value] : module.items()) {
            const std::string key = "module." + name;
            const ValueDef* found = Find(values, name);
            if (found && IsReadOnly(*found, false))
                Refuse(key,
                       "read only: it is never written (the ID belongs in meta, a saved "
                       "temperature in the snapshot)");
            if (!found || !IsSetting(*found, false))
                Refuse(key, "unknown key (module holds " + KeyList(values, false) + ")");
            CheckSince(key, *found, fileVersion);
        }
        for (const ValueDef& v : values) {
            const std::string name(v.name);
            if (!IsSetting(v, false) || !module.contains(name)) continue;
            const std::string key = "module." + name;
            // Channel -1 marks a module-wide setting; ToJson relies on it to choose between the
            // module and channels objects.
            p.settings.push_back({key, &v, -1, v.reg, Encode(key, v, module.at(name))});
        }
    }
    if (root.contains("channels")) {
        const Json& channels = Object(root, "channels", "channels");
        std::map<std::pair<int, std::string>, Setting> byChannel;
        // "all" first, so that a numbered channel overrides it.
        if (channels.contains("all"))
            ReadChannel(Object(channels, "all", "channels.all"), "channels.all", 0,
                        regs::kChannels - 1, values, fileVersion, byChannel);
        for (const auto& [name, value] : channels.items()) {
            if (name == "all") continue;
            const std::string key = "channels." + name;
            int ch = 0;
            const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), ch);
            // The whole name has to be consumed, so \"5x\" fails, and a leading zero is refused so
            // that \"05\" cannot name channel 5 a second time. An empty name already fails on ec,
            // before front() would touch it.
            if (ec != std::errc{} || ptr != name.data() + name.size() || ch < 1 ||
                ch > regs::kChannels || name.front() == '0')
                Refuse(key, "unknown key (channels are numbered 1 to 32, or \"all\")");
            // The file's number less one is the index, given as both ends of the range: \"5\"
            // covers index 4 alone.
            ReadChannel(Object(channels, name, key), key, ch - 1, ch - 1, values, fileVersion,
                        byChannel);
        }
        // Settings are listed channel by channel, and within a channel in the order of the value
        // table; pairs the file did not name are absent from the map and skipped.
        for (int ch = 0; ch < regs::kChannels; ++ch)
            for (const ValueDef& v : values)
                if (IsSetting(v, true))
                    if (auto it = byChannel.find({ch, std::string(v.name)}); it != byChannel.end())
                        p.settings.push_back(it->second);
    }
    // Only checked to be an object: its contents are kept as they stand and never become settings.
    if (root.contains("snapshot")) p.snapshot = Object(root, "snapshot", "snapshot");
    return p;
}

}  // namespace

RegisterValues Profile::wanted() const {
    RegisterValues out;
    // If two settings share a register, the later one wins.
    for (const Setting& s : settings) out[s.reg] = s.word;
    return out;
}

int FormatVersion(const std::vector<ValueDef>& values) {
    // The highest since in the table is the newest version this tool reads; an empty table gives
    // 1.
    int version = 1;
    for (const auto& v : values) version = std::max(version, v.value->since);
    return version;
}

int VersionFor(const Profile& p) {
    int version = 1;
    // Only settings count. The snapshot does not raise the version, because Read does not check
    // its values against it.
    for (const Setting& s : p.settings) version = std::max(version, s.value->value->since);
    return version;
}

Loaded ParseProfile(std::string_view text) {
    return ParseProfile(text, FileOrder());
}

// The profile keeps pointers into values, so the caller must keep that vector alive and unchanged
// for as long as the profile is used.
Loaded ParseProfile(std::string_view text, const std::vector<ValueDef>& values) {
    Loaded r;
    Json root;
    try {
        root = Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // A syntax error, or a number too large for any type (out_of_range.406).
        r.error = "not JSON: ";
        const std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 3, column 4: ..."
        const auto at = what.find("] ");
        // Skips the library's bracketed prefix, two characters past the match; a message without
        // one is used whole.
        r.error += at == std::string::npos ? what : what.substr(at + 2);
        return r;
    }
    try {
        r.profile = Read(root, values);
    } catch (const Refused& e) {
        // Read threw before the assignment, so the profile stays empty and only the error is set.
        r.error = e.message;
    } catch (const Json::exception& e) {
        r.error = e.what();
    }
    return r;
}

Loaded LoadProfileFile(const std::string& path) {
    Loaded r;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A size that cannot be determined is not an error yet; opening the file below decides and
    // gives the reason.
    if (!ec && size > kMaxFileBytes) {
        r.error = "cannot read " + path + ": larger than a profile can be";
        return r;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        r.error = "cannot read " + path + ": " + std::strerror(errno);
        return r;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        r.error = "cannot read " + path + ": " + std::strerror(errno);
        return r;
    }
    r = ParseProfile(text.str());
    return r;
}

std::string ToJson(const Profile& p) {
    Json root;
    // The object keeps insertion order, so the order of these assignments is the order of the keys
    // in the file.
    root["format"] = kFormat;
    root["version"] = VersionFor(p);
    Json meta = Json::object();
    // An unknown ID is left out instead of written as 0, which ReadMeta would accept as a real ID.
    if (p.meta.id) meta["id"] = *p.meta.id;
    meta["saved"] = p.meta.saved;
    meta["tool"] = p.meta.tool;
    meta["note"] = p.meta.note;
    root["meta"] = meta;
    Json module = Json::object();
    Json channels = Json::object();
    for (const Setting& s : p.settings) {
        const std::string name(s.value->name);
        if (s.channel < 0) {
            module[name] = JsonValue(*s.value, s.word);
        } else {
            // The first setting of a channel creates its object, so channels without settings do
            // not appear.
            channels[std::to_string(s.channel + 1)][name] = JsonValue(*s.value, s.word);
        }
    }
    if (!module.empty()) root["module"] = module;
    if (!channels.empty()) root["channels"] = channels;
    if (!p.snapshot.empty()) root["snapshot"] = p.snapshot;
    return root.dump(2) + "\n";
}

std::string SaveProfileFile(const std::string& path, const std::string& text) {
    // The rename would put a plain file where a device or a folder stands.
    std::error_code ec;
    // A path that does not exist yet passes, since only an existing target of another kind is
    // refused.
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return "cannot write " + path + ": not a regular file";
    // The text goes to a neighbouring file first and takes the real name only when complete, so a
    // failed write leaves an earlier profile as it was.
    const std::string part = path + ".part";
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) return "cannot write " + path + ": " + std::strerror(errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = written ? 0 : errno;
    // fwrite may only have filled the buffer, so a full disk can show up first at fflush or
    // fclose. Both are checked, and the first error is the one kept.
    if (std::fflush(f) != 0 && !err) err = errno;
    if (std::fclose(f) != 0 && !err) err = errno;
    if (!written || err) {
        std::remove(part.c_str());
        // EIO stands in when the write fell short without setting errno, so the message still has
        // a reason.
        return "cannot write " + path + ": " + std::strerror(err ? err : EIO);
    }
    std::filesystem::rename(part, path, ec);
    if (ec) {
        std::remove(part.c_str());
        return "cannot write " + path + ": " + ec.message();
    }
    return {};
}

std::vector<Block> ModuleReadPlan() {
    return catalog::ReadPlanAll();
}

// Registers absent from the map are passed over silently. Those holding a code that a file cannot
// name go into skipped, which may be null.
Profile FromModule(const RegisterValues& module, Meta meta, std::vector<std::string>* skipped) {
    Profile p;
    p.meta = std::move(meta);
    // The ID read from the module replaces one the caller put in meta; without it the caller's
    // stays.
    if (auto it = module.find(catalog::Get(catalog::Id::RandomId).base); it != module.end())
        p.meta.id = it->second;
    const auto take = [&](const ValueDef& v, int ch, const std::string& key) {
        // Module-wide values come with ch -1. It is raised to 0 because RegisterOf expects an
        // index from 0 and ignores it for these values.
        const auto it = module.find(RegisterOf(v, std::max(ch, 0)));
        if (it == module.end()) return;
        const std::string shown = ShowValue(v, it->second);
        // A file names list values by entry: a code outside the list, or a baud entry the
        // module cannot run at, has no name.
        const bool nameable =
            catalog::KindOfShown(*v.value, it->second) != catalog::ShownKind::Unknown &&
            (v.value->encoding != catalog::Encoding::BaudIndex ||
             catalog::BaudRateOf(it->second) > 0);
        if (!nameable) {
            if (skipped) skipped->push_back(key + " (the module holds " + shown + ")");
            return;
        }
        // The pointer stays valid because v is an element of the static FileOrder table.
        p.settings.push_back({key, &v, ch, it->first, it->second});
    };
    const auto& values = FileOrder();
    for (const ValueDef& v : values)
        if (IsSetting(v, false)) take(v, -1, "module." + std::string(v.name));
    for (int ch = 0; ch < regs::kChannels; ++ch)
        for (const ValueDef& v : values)
            if (IsSetting(v, true))
                take(v, ch, "channels." + std::to_string(ch + 1) + "." + std::string(v.name));

    Json snapshot = Json::object();
    // The snapshot is a separate pass led by the catalog's snapshot flag. It has no nameable test:
    // JsonValue writes a sensor error as \"error\" and an unknown code as its shown text.
    for (const ValueDef& v : values)
        if (v.value->snapshot && !v.perChannel)
            if (auto it = module.find(v.reg); it != module.end())
                snapshot["module"][std::string(v.name)] = JsonValue(v, it->second);
    for (int ch = 0; ch < regs::kChannels; ++ch) {
        for (const ValueDef& v : values) {
            if (!v.value->snapshot || !v.perChannel) continue;
            // Indexing creates the nested objects on first use, so a channel with no value read
            // gets no entry.
            if (auto it = module.find(RegisterOf(v, ch)); it != module.end())
                snapshot["channels"][std::to_string(ch + 1)][std::string(v.name)] =
                    JsonValue(v, it->second);
        }
    }
    p.snapshot = snapshot;
    return p;
}

bool IsLineSetting(std::uint16_t reg) {
    // A register the catalog cannot locate counts as no line setting.
    const auto at = catalog::Locate(reg);
    return at && at->value->onRestart;
}

Writes WritesOf(const Profile& p) {
    Writes w;
    // Each setting lands in one of the two maps: line for values the catalog marks onRestart,
    // values for the others.
    for (const Setting& s : p.settings) (IsLineSetting(s.reg) ? w.line : w.values)[s.reg] = s.word;
    return w;
}

std::optional<Unreachable> UnreachableWrite(const Profile& p, bool withLine) {
    for (const Setting& s : p.settings) {
        // With withLine false the line settings are passed over, so one that would cut off the
        // module is not reported.
        if (!withLine && IsLineSetting(s.reg)) continue;
        // The search ends at the first such setting, in the profile's order.
        if (std::string why = UnreachableReason(*s.value, s.word); !why.empty())
            return Unreachable{s.key, std::move(why)};
    }
    return std::nullopt;
}

std::vector<Difference> Compare(const Profile& profile, const RegisterValues& module) {
    std::vector<Difference> out;
    for (const Setting& s : profile.settings) {
        const auto it = module.find(s.reg);
        // Words are compared, not their texts, and only registers the profile names. One that was
        // not read counts as a difference and is shown as \"?\".
        if (it != module.end() && it->second == s.word) continue;
        out.push_back({s.key, it == module.end() ? "?" : ShowValue(*s.value, it->second),
                       ShowValue(*s.value, s.word)});
    }
    return out;
}

}  // namespace kv52::profile
