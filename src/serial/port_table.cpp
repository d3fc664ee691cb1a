/*
 * Builds the map from port numbers to device paths or network URLs. MachineDevices scans and sorts
 * a device directory, Build combines a mapping text with such a list, and FromEnvironment picks
 * between them according to KV52_PORTS. Build either reads the whole mapping or fails at the first
 * bad entry, so no half-read table gets out.
 */
#include "serial/port_table.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include "codec/codec.h"
#include "serial/net_url.h"

namespace kv52 {

namespace {

// Serial device families in the order they are numbered: USB adapters first, since that is
// what a module is usually plugged into, then on-board UARTs of PCs and then of boards.
constexpr std::string_view kFamilies[] = {
    "ttyUSB", "ttyACM", "ttyS", "ttyAMA", "ttyXRUSB", "ttymxc", "ttySAC",
    "ttyO",   "ttyTHS", "ttyMSM", "ttyHS", "ttyLP",  "rfcomm",
};

// Sorts by place in kFamilies, then by numeric value, so ttyUSB2 comes before ttyUSB10 although
// plain text order would reverse them.
struct DeviceKey {
    std::size_t family;
    unsigned long long number;
    std::string name;  // breaks ties such as ttyS01 / ttyS1
    bool operator<(const DeviceKey& o) const {
        return std::tie(family, number, name) < std::tie(o.family, o.number, o.name);
    }
};

// A device name is family + decimal digits only, so "ttySAC0" is not taken for a ttyS.
std::optional<DeviceKey> Classify(const std::string& name) {
    for (std::size_t f = 0; f < std::size(kFamilies); ++f) {
        const std::string_view family = kFamilies[f];
        if (name.size() <= family.size() || name.compare(0, family.size(), family) != 0) continue;
        const std::string_view digits = std::string_view(name).substr(family.size());
        // A mismatch moves on to the later families: "ttySAC0" leaves "AC0" after ttyS, then
        // matches ttySAC at index 6.
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        unsigned long long number = 0;
        const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // On overflow from_chars leaves the number at 0, which would sort such a name first.
        if (res.ec != std::errc{}) number = ~0ull;  // absurdly long digit runs sort last
        return DeviceKey{f, number, name};
    }
    return std::nullopt;
}

std::string Quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.append(1, '"').append(s).append(1, '"');
    return out;
}

// Accepts one to three characters that are all consumed and give 1 to 100: "007" is 7, while
// "1000", "5x" and "+5" fail. On failure `out` is left untouched.
bool ParseNumber(std::string_view s, int& out) {
    if (s.empty() || s.size() > 3) return false;
    int value = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
    if (res.ec != std::errc{} || res.ptr != s.data() + s.size()) return false;
    if (value < 1 || value > PortTable::kMaxPortNumber) return false;
    out = value;
    return true;
}

}  // namespace

std::vector<std::string> PortTable::MachineDevices(const std::string& devDir) {
    std::set<DeviceKey> found;
    std::error_code ec;
    // A directory that cannot be read gives an empty list, and an error midway ends the scan but
    // keeps what was found.
    for (std::filesystem::directory_iterator it(devDir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so one entry whose type cannot be read does not end the whole
        // scan; that entry is still judged by its name.
        std::error_code typeEc;
        if (it->is_directory(typeEc)) continue;
        if (auto key = Classify(it->path().filename().string())) found.insert(*key);
    }
    std::string prefix = devDir;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::vector<std::string> out;
    for (const auto& key : found) out.push_back(prefix + key.name);
    return out;
}

std::optional<PortTable> PortTable::Build(std::string_view mapping,
                                          const std::vector<std::string>& devices,
                                          std::string* error) {
    auto fail = [&](std::string why) -> std::optional<PortTable> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    std::string_view text = codec::TrimBlanks(mapping);
    const bool merge = !text.empty() && text.front() == '+';
    if (merge) text.remove_prefix(1);
    // Both "" and "+" ask for the devices; "1=/a" does not, and its entries are then the whole
    // table.
    const bool useDevices = merge || codec::TrimBlanks(text).empty();

    std::map<int, std::string> entries;
    std::size_t pos = 0;
    // The bound includes text.size() so that the empty piece after a final comma gets its turn;
    // the last piece sets pos to size + 1, which ends the loop.
    while (pos <= text.size()) {
        const std::size_t comma = text.find(',', pos);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        const std::string_view piece = codec::TrimBlanks(text.substr(pos, end - pos));
        pos = end + 1;
        if (piece.empty()) continue;  // "1=/a," or ",," carry no entry
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) return fail(Quoted(piece) + " is not number=path");
        int number = 0;
        if (!ParseNumber(codec::TrimBlanks(piece.substr(0, eq)), number))
            return fail(Quoted(codec::TrimBlanks(piece.substr(0, eq))) + " is not a port number from 1 to " +
                        std::to_string(kMaxPortNumber));
        const std::string_view path = codec::TrimBlanks(piece.substr(eq + 1));
        if (path.empty()) return fail("port " + std::to_string(number) + " has no path");
        // A network line: a URL that does not read names no port at all.
        std::string urlError;
        // The parse is only a check; the table stores the URL as the user wrote it.
        if (net::LooksLikeUrl(path) && !net::ParseNetUrl(path, &urlError))
            return fail("port " + std::to_string(number) + ": " + urlError);
        if (!entries.emplace(number, std::string(path)).second)
            return fail("port " + std::to_string(number) + " is named twice");
    }

    if (useDevices) {
        std::set<std::string> taken;
        for (const auto& [n, p] : entries) taken.insert(p);
        int next = 1;
        // Given "+2=/dev/ttyS0" and the devices ttyUSB0, ttyS0 and ttyS1, ttyUSB0 gets 1, ttyS0 is
        // skipped as taken, and ttyS1 gets 3 because 2 is occupied. Devices left over once number
        // 100 is used are dropped.
        for (const auto& dev : devices) {
            if (taken.count(dev)) continue;  // already reachable under the number it was given
            while (next <= kMaxPortNumber && entries.count(next)) ++next;
            if (next > kMaxPortNumber) break;
            entries.emplace(next, dev);
            taken.insert(dev);
        }
    }
    return PortTable(std::move(entries));
}

PortTable PortTable::FromEnvironment(std::string* error) {
    const char* value = std::getenv("KV52_PORTS");
    if (!value) return MachineTable();
    const std::string_view text = codec::TrimBlanks(value);
    // Must come before Build, which reads a blank mapping as a request for the default order
    // rather than for no ports.
    if (text.empty()) return PortTable{};
    const bool merge = text.front() == '+';
    std::string why;
    // Without the '+' the device list is empty, so only ports the user named can appear.
    auto table = merge ? MergedWithMachine(text, &why) : Build(text, {}, &why);
    if (table) return *table;
    why = "KV52_PORTS: " + why + "; no serial ports are used";
    if (error) {
        *error = why;
    } else {
        std::fprintf(stderr, "kv52: %s\n", why.c_str());
    }
    return PortTable{};
}

std::optional<std::string> PortTable::path(int number) const {
    const auto it = m_entries.find(number);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}

// The map runs in ascending order, so a path entered under two numbers reports the lower one.
// Build never hands out 0, which leaves it free to mean not found.
int PortTable::numberOf(std::string_view p) const {
    for (const auto& [n, path] : m_entries)
        if (path == p) return n;
    return 0;
}

std::string PortTable::ToString() const {
    std::string out;
    for (const auto& [n, p] : m_entries) {
        if (!out.empty()) out += ',';
        out += std::to_string(n) + '=' + p;
    }
    return out;
}

}  // namespace kv52
