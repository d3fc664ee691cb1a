/*
 * Answers the web console's requests and pushes live data to its open pages. handle() routes a
 * request to the static files, to login and logout, or, with the session who() finds, to the API.
 * Writes pass refusal() first and then wait in writeAndWait() for the line's result. From the
 * other side reading() and frame() feed the trend, the traffic rings and the maps by module name,
 * and send the same news to the streams events() opened. m_mutex guards the users, the web
 * settings and those maps; it is held for short blocks and let go before a call that takes it
 * itself.
 */
#include "daemon/web/console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "module/catalog.h"
#include "module/module_values.h"
#include "module/profile.h"
#include "wire/line.h"
#include "rtu/rtu.h"

namespace kv52::daemon::web {

namespace {

using nlohmann::json;

constexpr const char* kCookie = "kv52_session";
constexpr std::size_t kMaxLoginBody = 4096;

// Readings stay whole tenths until they are shown, so comparisons are exact: 235 becomes 23.5 only
// here.
json Tenths(int tenths) {
    return static_cast<double>(tenths) / 10.0;
}

// Null for whatever is not a measured value, so a code the module sends in place of a reading does
// not reach the page as a temperature.
json Channel(const ModuleState& m, int ch) {
    if (!m.temps || StatusOf(m, ch) != ChannelStatus::Value) return nullptr;
    return Tenths((*m.temps)[static_cast<std::size_t>(ch)]);
}

// "sensor_error", "off", "value", "unknown": what a channel shows.
const char* StatusName(ChannelStatus s) {
    switch (s) {
        case ChannelStatus::Off: return "off";
        case ChannelStatus::SensorError: return "error";
        case ChannelStatus::Value: return "value";
        case ChannelStatus::Unknown: break;
    }
    return "unknown";
}

// The part of a module's JSON that the stream, the plant view and the single-module call share. A
// readAtMs of 0 means no reading has come in yet and gives null for both the time and the age.
json Summary(const ModuleState& m, int line, std::int64_t readAtMs, std::int64_t nowMs) {
    json j;
    j["name"] = m.config.name;
    j["station"] = m.config.station;
    j["unit"] = m.config.unit;
    j["line"] = line;
    j["available"] = m.available;
    j["read"] = m.temps.has_value();
    j["misses"] = m.misses;
    json temps = json::array(), status = json::array(), enabled = nullptr;
    json errors = json::array(), off = json::array();
    json low = nullptr, high = nullptr;
    for (int ch = 0; ch < regs::kChannels; ++ch) {
        const ChannelStatus s = StatusOf(m, ch);
        temps.push_back(Channel(m, ch));
        status.push_back(StatusName(s));
        // The two lists hold channel numbers as people count them, from 1, while the arrays beside
        // them are indexed from 0: index 6 is listed as 7.
        if (s == ChannelStatus::SensorError) errors.push_back(ch + 1);
        if (s == ChannelStatus::Off) off.push_back(ch + 1);
        if (s == ChannelStatus::Value) {
            const int t = (*m.temps)[static_cast<std::size_t>(ch)];
            // The lowest so far is kept in degrees, so it is turned back into tenths before
            // comparing. Rounding makes 23.4 exactly 234 again, where cutting off could give 233
            // if the product fell just short.
            if (low.is_null() || t < static_cast<int>(std::lround(low.get<double>() * 10)))
                low = Tenths(t);
            if (high.is_null() || t > static_cast<int>(std::lround(high.get<double>() * 10)))
                high = Tenths(t);
        }
    }
    if (m.enabled) {
        enabled = json::array();
        for (bool e : *m.enabled) enabled.push_back(e);
    }
    j["temperatures"] = temps;
    j["status"] = status;
    j["enabled"] = enabled;
    j["errors"] = errors;
    j["off"] = off;
    j["low"] = low;
    j["high"] = high;
    // The block's values count only while the module answers; once it is unavailable they turn
    // null, so old data does not look current.
    const bool block = m.available && m.block;
    j["module_temperature"] =
        block && m.block->moduleTemp != regs::kSensorError ? Tenths(m.block->moduleTemp) : json();
    j["id"] = block ? json(m.block->randomId) : json();
    json polls = json::object();
    for (const auto& [k, n] : m.polls) polls[k] = n;
    j["counters"] = polls;
    // Seconds to milliseconds, the unit of the other times here: 12.5 becomes 12500. Zero means
    // there was no success yet.
    j["last_success"] =
        m.lastSuccess > 0 ? json(static_cast<std::int64_t>(m.lastSuccess * 1000)) : json();
    j["time"] = readAtMs ? json(readAtMs) : json();
    // A wall clock set back between the reading and now would give a negative age; it is shown as
    // 0.
    j["age_ms"] = readAtMs ? json(std::max<std::int64_t>(0, nowMs - readAtMs)) : json();
    return j;
}

// The channels' settings read at the settings period, in kv52ctl's words and units: the type's
// name, the offset in °C with one decimal, K and B as numbers; null for a setting not read yet.
json SettingsJson(const ModuleState& m) {
    json j = json::object();
    for (const catalog::Id id : kSettingIds) {
        const catalog::Value& v = catalog::Get(id);
        const ValueDef* def = FindValue(v.name);
        const auto* words = SettingOf(m, id);
        // Three cases give null: a name without a definition, a setting this module state has no
        // place for, and one whose place is still empty. The key stays in the object in all of
        // them.
        if (!def || !words || !*words) {
            j[std::string(v.name)] = nullptr;
            continue;
        }
        json a = json::array();
        for (const std::uint16_t w : **words) {
            // The register word is unsigned, so the cast brings the sign back: 65521 is -15, shown
            // as -1.5.
            if (v.encoding == catalog::Encoding::Tenths)
                a.push_back(Tenths(static_cast<std::int16_t>(w)));
            else if (v.encoding == catalog::Encoding::TypeCode)
                a.push_back(ShowValue(*def, w));
            else
                a.push_back(json::parse(JsonValue(*def, w).dump()));
        }
        j[std::string(v.name)] = a;
    }
    return j;
}

// An index outside the list gives a text such as "? (9)" in place of a read past the end, since
// the index comes from the module's own register.
std::string Entry(std::span<const std::string_view> entries, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return "? (" + std::to_string(index) + ")";
    return std::string(entries[static_cast<std::size_t>(index)]);
}

const char* ParityName(Parity p) {
    return p == Parity::Odd ? "odd" : p == Parity::Even ? "even" : "none";
}

// The shortest poll cycle the wire allows: per module the temperatures' request and reply and
// the quiet before the next request.
double WireLimitMs(const LineConfig& l) {
    const LineSettings& s = l.settings;
    // The request's bytes and its two CRC bytes. The reply below has three bytes ahead of the data
    // (address, function, byte count), two for each channel, and its own CRC. Each exchange also
    // costs two quiet gaps, one after the request and one after the reply, and the sum is taken
    // once for each module on the line.
    const std::size_t request = rtu::ReadHoldingRequest(1, regs::kTempBase, regs::kChannels).size() + 2;
    const std::size_t reply = 3 + 2 * regs::kChannels + 2;
    return static_cast<double>(l.modules.size()) *
           (WireMs(request + reply, s) + 2 * FrameGapMs(s));
}

// Walks a header such as "a=1; kv52_session=xyz" from one semicolon to the next. The first cookie
// of that name wins, and a missing one gives an empty string.
std::string CookieValue(const HttpRequest& r, const std::string& name) {
    const std::string c = r.header("cookie");
    std::size_t start = 0;
    while (start < c.size()) {
        std::size_t end = c.find(';', start);
        if (end == std::string::npos) end = c.size();
        std::size_t a = start;
        while (a < end && c[a] == ' ') ++a;
        const std::size_t eq = c.find('=', a);
        // The equals sign must lie within this cookie: one without a value would otherwise borrow
        // the sign of the next. The whole name is compared, so a longer name that merely ends or
        // begins alike does not match.
        if (eq != std::string::npos && eq < end && c.compare(a, eq - a, name) == 0)
            return c.substr(eq + 1, end - eq - 1);
        start = end + 1;
    }
    return {};
}

HttpResponse Json(int status, std::string body) {
    HttpResponse r = HttpResponse::Text(status, std::move(body), "application/json");
    // Answers carry live values and session data, so the browser is told to keep no copy.
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

HttpResponse Error(int status, const std::string& message) {
    return Json(status, json{{"error", message}}.dump());
}

// A query parameter's value ("" when absent).
std::string QueryValue(const std::string& query, const std::string& key) {
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string part = query.substr(start, end - start);
        const auto eq = part.find('=');
        // Without an equals sign eq is npos and substr takes the whole part, so a bare key is
        // found and has an empty value. From "traffic=2&x=1" the key "traffic" gives "2". The
        // value is returned as it was sent, with no percent decoding.
        if (part.substr(0, eq) == key) return eq == std::string::npos ? "" : part.substr(eq + 1);
        start = end + 1;
    }
    return {};
}

std::optional<int> Number(const std::string& text, int lo, int hi) {
    // At most six digits and nothing else, so stoi can neither throw nor overflow. A sign, a space
    // or a decimal point is refused, and leading zeros pass: "007" is 7. Both bounds are allowed
    // values.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int v = std::stoi(text);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// Bytes 0x01 and 0xAB give "01 AB"; three characters a byte are reserved, two digits and the space
// between.
std::string Hex(const Bytes& b) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 3);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 15];
    }
    return s;
}

// Two tokens alike, in a time that does not tell how much of them matched.
bool SameToken(const std::string& a, const std::string& b) {
    // Only the length is compared early. Empty tokens count as different, so a missing header
    // cannot match an empty token.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char d = 0;
    // Differences are gathered over the whole length with no early exit; a single differing bit
    // leaves d nonzero.
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// The number a range's register unit stands for: -32768 tenths -> -3276.8.
double Scaled(std::int32_t v, int scale) {
    return scale == 1 ? static_cast<double>(v) : static_cast<double>(v) / scale;
}

}  // namespace

// Tells the page what kind of input to show for each value the module's policy allows. A name that
// the catalog does not know, or whose value is read-only or not held per channel, is left out.
std::string WritableJson(const std::vector<std::string>& allowed) {
    json out = json::object();
    for (const std::string& name : allowed)
        for (const catalog::Value& v : catalog::kValues) {
            if (v.name != name || !v.writable || !v.perChannel) continue;
            json j;
            if (v.encoding == catalog::Encoding::Enable) {
                j["kind"] = "switch";
            } else if (v.encoding == catalog::Encoding::TypeCode) {
                j["kind"] = "list";
                json entries = json::array();
                const auto list = catalog::EntriesOf(v);
                // Entries that may not be picked are skipped, so a position in this list is not
                // the register's code. A choice has to be sent back as its text.
                for (std::size_t e = 0; e < list.size(); ++e)
                    if (catalog::IsPickable(v, static_cast<int>(e)))
                        entries.push_back(std::string(list[e]));
                j["entries"] = entries;
            } else {
                j["kind"] = "number";
                j["min"] = Scaled(v.range.lo, v.range.scale);
                j["max"] = Scaled(v.range.hi, v.range.scale);
                // One register unit in shown units: a scale of 10 gives steps of 0.1, a scale of 1
                // whole steps.
                j["step"] = 1.0 / v.range.scale;
                j["unit"] = std::string(v.unit);
            }
            out[name] = j;
        }
    return out.dump();
}

std::string ModuleSummaryJson(const ModuleState& m, int line, std::int64_t readAtMs,
                              std::int64_t nowMs) {
    return Summary(m, line, readAtMs, nowMs).dump();
}

// Unlike the lists in WritableJson(), these hold all entries in catalog order, so a register's
// code can be used as the index.
std::string CatalogWordsJson() {
    const auto list = [](auto const& entries) {
        json a = json::array();
        for (const std::string_view e : entries) a.push_back(std::string(e));
        return a;
    };
    json j;
    j["sensor_error"] = std::string(catalog::kOverviewWording.sensorError);
    j["enable"] = list(catalog::kEnableEntries);
    j["types"] = list(catalog::kTypeEntries);
    j["baud"] = list(catalog::kBaudEntries);
    j["stop"] = list(catalog::kStopEntries);
    j["parity"] = list(catalog::kParityEntries);
    return j.dump();
}

// m_files and m_trend are built from m_web and not from the parameter, which has been moved from
// by then, so m_web must stay declared ahead of them. The body then fills the name maps and loads
// the users, so the console is complete before its first request.
Console::Console(WebConfig web, Sources sources, ITickCounter& ticks, SessionRules rules)
    : m_web(std::move(web)),
      m_src(std::move(sources)),
      m_files(FindConsoleRoot(m_web.root)),
      m_sessions(ticks, rules),
      m_trend(m_web.trendMinutes),
      m_openCsrf(Sessions::RandomToken()),
      m_jobs(MakeJobBoard()),
      m_started(ticks),
      m_ticks(ticks) {
    reconfigured();
    reloadUsers();
}

// Takes over the settings that can change while running. The root and the trend's length are left
// as they were, because m_files and m_trend were built from them at the start.
void Console::setWeb(WebConfig web) {
    {
        std::lock_guard lock(m_mutex);
        const bool usersChanged = web.usersFile != m_web.usersFile;
        m_web.usersFile = web.usersFile;
        m_web.certFile = web.certFile;
        m_web.keyFile = web.keyFile;
        m_web.insecureHttp = web.insecureHttp;
        m_web.listen = web.listen;
        // Users of the former file are dropped before the new one is read: if that one cannot be
        // loaded, nobody from the old file can log in with a password. The reload comes after the
        // block because it locks m_mutex itself.
        if (usersChanged) m_users.clear();
    }
    reloadUsers();
}

// It is the file's name that counts, not the users in it. If the file cannot be read at the start,
// a login is still asked and none succeeds, so a broken file does not open the console to
// everyone.
bool Console::loginAsked() {
    std::lock_guard lock(m_mutex);
    return !m_web.usersFile.empty();
}

// Returns the error's text, or an empty string when all went well or no file is named. The path is
// copied under the lock and the file read without it, so a slow disk does not hold up readings and
// requests.
std::string Console::reloadUsers() {
    std::string file;
    {
        std::lock_guard lock(m_mutex);
        file = m_web.usersFile;
    }
    if (file.empty()) return {};
    UsersResult r = LoadUsers(file);
    {
        std::lock_guard lock(m_mutex);
        // On an error the users loaded before stay in force, and so do their sessions.
        if (!r.error.empty()) return file + ": " + r.error;
        m_users = std::move(r.users);
        m_usersLoaded = true;
        // Sessions are matched against the new users under the same lock that guards the swap.
        m_sessions.keepOnly(m_users);
    }
    m_hub.open();  // closes the streams of the sessions that ended
    return {};
}

// Has to run whenever the configuration changes, since the line numbers of modules and ports come
// from their places in it, counted from 1. The new maps are built aside and moved in under the
// lock, so no reader sees them half filled.
void Console::reconfigured() {
    std::vector<std::string> names;
    std::map<std::string, int> moduleLine, portLine;
    const Config c = m_src.config();
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        portLine[c.lines[i].port] = static_cast<int>(i) + 1;
        for (const ModuleConfig& m : c.lines[i].modules) {
            names.push_back(m.name);
            moduleLine[m.name] = static_cast<int>(i) + 1;
        }
    }
    m_trend.keepOnly(names);
    std::lock_guard lock(m_mutex);
    m_moduleLine = std::move(moduleLine);
    m_portLine = std::move(portLine);
    for (auto it = m_traffic.begin(); it != m_traffic.end();)
        it = it->first > static_cast<int>(c.lines.size()) ? m_traffic.erase(it) : std::next(it);
}

// The policy lets scripts and styles come from this server only, so code written inline in a page
// will not run; images may also be data: URLs. Strict-Transport-Security is sent only over TLS, as
// browsers ignore it on plain HTTP, and holds for 365 days.
void Console::secure(HttpResponse& r, bool tls) const {
    r.headers.emplace_back("Content-Security-Policy",
                           "default-src 'self'; script-src 'self'; style-src 'self'; "
                           "img-src 'self' data:; connect-src 'self'; object-src 'none'; "
                           "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    if (tls) r.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
}

Console::Who Console::who(const HttpRequest& r) {
    // With no login asked everyone is an operator under an empty name, which makes the audit fall
    // back to the address. The token m_openCsrf is shared by all of them, and a write must still
    // show it.
    if (!loginAsked()) return {true, "", Role::Operator, m_openCsrf};
    const auto s = m_sessions.find(CookieValue(r, kCookie));
    if (!s) return {};
    return {true, s->user, s->role, s->csrf};
}

HttpResponse Console::handle(const HttpRequest& r) {
    HttpResponse out;
    if (r.path.rfind("/api/", 0) == 0) {
        if (r.path == "/api/login") {
            out = r.method == "POST" ? login(r) : Error(405, "POST only");
        } else if (r.path == "/api/logout") {
            out = r.method == "POST" ? logout(r) : Error(405, "POST only");
        } else {
            // Login and logout are handled above this, as they must work for a caller who has no
            // session.
            const Who w = who(r);
            static const std::string kWrite = "/write";
            // 13 is the length of "/api/modules/". The size test asks for at least one character
            // of name, and the name is what remains between prefix and suffix:
            // "/api/modules/oven/write" has 23 characters, so 23 - 13 - 6 = 4 of them, "oven". The
            // name is still percent-encoded here.
            const bool isWrite =
                r.path.rfind("/api/modules/", 0) == 0 && r.path.size() > 13 + kWrite.size() &&
                r.path.compare(r.path.size() - kWrite.size(), kWrite.size(), kWrite) == 0;
            static const std::string kProfile = "/profile";
            const bool isProfile =
                r.path.rfind("/api/modules/", 0) == 0 && r.path.size() > 13 + kProfile.size() &&
                r.path.compare(r.path.size() - kProfile.size(), kProfile.size(), kProfile) == 0;
            // A POST to write or profile goes ahead of the login test on purpose: refusal() turns
            // the caller away and puts the attempt in the audit, which a plain 401 from here would
            // not do. Job calls come before the method test further down because that one lets
            // only GET and HEAD through.
            if (isWrite && r.method == "POST")
                out = write(r, w, r.path.substr(13, r.path.size() - 13 - kWrite.size()));
            else if (isProfile && r.method == "POST")
                out = profile(r, w, r.path.substr(13, r.path.size() - 13 - kProfile.size()));
            else if (isProfile && w.ok && r.method == "GET")
                out = profile(r, w, r.path.substr(13, r.path.size() - 13 - kProfile.size()));
            else if (!w.ok)
                out = Error(401, "log in first");
            else if (isWrite)
                out = Error(405, "POST only");
            else if (IsJobCall(r.path))
                out = jobs(r, w);
            else if (r.method != "GET" && r.method != "HEAD")
                out = Error(405, "the console reads only");
            else
                out = api(r, w);
        }
    } else if (r.method == "GET" || r.method == "HEAD") {
        // Page files are given without a session, so the console's page can load before anyone has
        // logged in.
        out = m_files.get(r.path == "/" ? "/index.html" : r.path);
    } else {
        out = Error(405, "GET only");
    }
    // Done once at the end, so errors and files carry the headers just as API answers do.
    secure(out, r.tls);
    return out;
}

// Reads the body completely before judging the caller, because the audit of a refusal should name
// the values that were asked for. Faults in the body only go into bad; refusal() decides whether
// they or the caller's rights are answered.
HttpResponse Console::write(const HttpRequest& r, const Who& w, const std::string& rawName) {
    const auto name = PercentDecode(rawName);
    // The values as the body names them, in its order; `keys` every key it names (for the
    // audit of a refusal).
    std::vector<std::pair<std::string, WriteValue>> values;
    std::vector<std::string> keys;
    std::string bad;
    // A body over the limit is not parsed at all, so no keys are known and its refusal is audited
    // without one.
    if (r.body.size() > kMaxWriteBody) {
        bad = "the request is larger than " + std::to_string(kMaxWriteBody) + " bytes";
    } else {
        // With exceptions turned off, broken JSON gives a discarded value, which is not an object
        // and so falls into the first test. The ordered type keeps the values in the order sent;
        // the default one would sort them by key.
        const auto body = nlohmann::ordered_json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.contains("values") || !body["values"].is_object())
            bad = "the body must be a JSON object {\"values\": {\"ch7.offset\": -1.5, ...}}";
        else if (body["values"].empty())
            bad = "no values to write";
        else if (body["values"].size() > kMaxWriteValues)
            bad = "more than " + std::to_string(kMaxWriteValues) + " values in one write";
        else
            for (const auto& [key, v] : body["values"].items()) {
                // Noted before the type is looked at, so a key with an unusable value is in the
                // audit too. The loop goes on after such a value, but bad keeps the first
                // complaint.
                keys.push_back(key);
                if (v.is_boolean())
                    values.emplace_back(key, v.get<bool>());
                else if (v.is_number())
                    values.emplace_back(key, v.get<double>());
                else if (v.is_string())
                    values.emplace_back(key, v.get<std::string>());
                else if (bad.empty())
                    bad = "the value of " + key + " must be true, false, a number or a text";
            }
    }
    // A name that cannot be decoded is audited as it was sent. That fault also takes precedence
    // over one in the body.
    const auto [status, why] = refusal(r, w, name ? *name : rawName, keys, !name ? "not a module name" : bad);
    if (status != 0) return Error(status, why);
    WriteRequest req;
    req.door = Door::Console;
    req.who = !w.user.empty() ? w.user : r.peer;
    req.module = *name;
    req.values = std::move(values);
    return writeAndWait(std::move(req), "");
}

// Returns status 0 when the request may go on. The first failing test decides: with no session a
// faulty body gives 401 and not 400, so a caller without rights learns nothing about the request
// itself.
std::pair<int, std::string> Console::refusal(const HttpRequest& r, const Who& w,
                                             const std::string& module,
                                             std::vector<std::string> const& keys,
                                             const std::string& bad) {
    // Who tried, for the audit: the user, else (no login asked, or none given) the address.
    const std::string who = !w.user.empty() ? w.user : r.peer;
    int status = 0;
    std::string why;
    if (!w.ok) {
        status = 401, why = "not logged in";
    } else if (w.role != Role::Operator) {
        // The token is compared for open consoles too. A page gets it from the login or from
        // /api/session; a form on another site can send neither the token nor this header.
        status = 403, why = "a viewer may not write";
    } else if (!SameToken(r.header("x-csrf-token"), w.csrf)) {
        status = 403, why = "the request lacks the session's X-CSRF-Token";
    } else if (!bad.empty()) {
        status = 400, why = bad;
    } else if (!m_src.write) {
        status = 503, why = "kv52d takes no writes here";
    }
    if (status != 0 && m_src.audit) {
        std::vector<std::string> named = keys;
        // One audit entry is made for each key named, so two values refused give two entries. When
        // no key is known, an empty one stands in so that the attempt still leaves an entry.
        if (named.empty()) named.emplace_back();
        for (const std::string& key : named)
            m_src.audit({0, Door::Console, who, module, key, std::nullopt, std::nullopt, "refused", why});
    }
    return {status, why};
}

// Holds the calling thread until the line has answered or kWriteWaitMs has passed. extra is put
// into the answer as it is, so it must be empty or start with a comma and be valid JSON members.
// The caller must have checked that m_src.write is set.
HttpResponse Console::writeAndWait(WriteRequest req, std::string extra) {
    const std::string module = req.module;
    // Shared with the callback, which may come after this function has given up: the promise then
    // still exists and takes a result nobody reads. The callback may be called only once, as a
    // second set_value() throws.
    auto promise = std::make_shared<std::promise<std::vector<WriteResult>>>();
    auto future = promise->get_future();
    m_src.write(std::move(req), [promise](std::vector<WriteResult> results) {
        promise->set_value(std::move(results));
    });
    // A timeout does not call the write back: it may still be carried out after the 504.
    if (future.wait_for(std::chrono::milliseconds(kWriteWaitMs)) != std::future_status::ready)
        return Error(504, "the line gave no result in time; the audit will hold it");
    std::string out = "{\"module\":" + json(module).dump() + extra + ",\"results\":[";
    bool first = true;
    for (const WriteResult& res : future.get()) {
        out += (first ? "" : ",") + res.json();
        first = false;
    }
    return Json(200, out + "]}");
}

// One path with three uses: GET exports the module's values as a profile, POST compares the
// profile sent with the module, and POST with apply=1 also writes what differs. All three read the
// module first.
HttpResponse Console::profile(const HttpRequest& r, const Who& w, const std::string& rawName) {
    const auto name = PercentDecode(rawName);
    if (!name) return Error(400, "not a module name");
    const bool apply = r.method == "POST" && QueryValue(r.query, "apply") == "1";
    // An apply without a session is let through to refusal() below, so that it is audited. The
    // other two change nothing and end here.
    if (!w.ok && !apply) return Error(401, "log in first");
    std::optional<profile::Profile> given;
    if (r.method == "POST") {
        std::string bad;
        if (r.body.size() > kMaxWriteBody * 16) {
            bad = "the profile is larger than " + std::to_string(kMaxWriteBody * 16) + " bytes";
        } else {
            profile::Loaded l = profile::ParseProfile(r.body);
            if (!l.profile) bad = "not a profile: " + l.error;
            given = std::move(l.profile);
        }
        // Past this branch a POST has a profile in given: without one bad is set, and both ways
        // return when it is.
        if (apply) {
            std::vector<std::string> keys;
            if (given)
                for (const profile::Setting& st : given->settings) keys.push_back(st.key);
            const auto [status, why] = refusal(r, w, *name, keys, bad);
            if (status != 0) return Error(status, why);
        } else if (!bad.empty()) {
            return Error(400, bad);
        }
    }
    // An apply has passed refusal() by now, so m_src.write is known to be set; reading is a
    // separate ability and is tested for every use.
    if (!m_src.readModule) return Error(503, "kv52d reads no profiles here");
    // Shared with the callback for the same reason as in writeAndWait(): the values may arrive
    // after the wait has ended.
    auto promise = std::make_shared<std::promise<std::pair<std::optional<RegisterValues>, std::string>>>();
    auto future = promise->get_future();
    m_src.readModule(*name, [promise](std::optional<RegisterValues> v, std::string why) {
        promise->set_value({std::move(v), std::move(why)});
    });
    if (future.wait_for(std::chrono::milliseconds(kWriteWaitMs)) != std::future_status::ready)
        return Error(504, "the module's values were not read in time");
    const auto [values, why] = future.get();
    if (!values) return Error(502, "the module's values could not be read: " + why);
    if (r.method != "POST") {
        profile::Meta meta;
        meta.tool = std::string("kv52d ") + KV52_VERSION;
        meta.note = *name;
        HttpResponse out = Json(200, profile::ToJson(profile::FromModule(*values, meta)));
        out.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile.json\"");
        return out;
    }
    json diff = json::array();
    for (const profile::Difference& d : profile::Compare(*given, *values))
        diff.push_back({{"key", d.key}, {"module", d.module}, {"profile", d.profile}});
    if (!apply) return Json(200, json{{"module", *name}, {"differences", diff}}.dump());
    // The profile's values the module does not hold, through the one write path (which refuses
    // what the policy does not allow, and the line settings always).
    WriteRequest req;
    req.door = Door::Console;
    req.who = !w.user.empty() ? w.user : r.peer;
    req.module = *name;
    for (const profile::Setting& st : given->settings) {
        const auto it = values->find(st.reg);
        // A register that already holds the profile's word is skipped. One that is missing from
        // the values read is written, since nothing shows that it agrees.
        if (it != values->end() && it->second == st.word) continue;
        // Builds the key a write body would use: channel 6 and the value "offset" give
        // "ch7.offset". A negative channel marks a value of the whole module, which has no prefix.
        const std::string key = st.channel >= 0 ? "ch" + std::to_string(st.channel + 1) + "." + std::string(st.value->name)
                                                : std::string(st.value->name);
        req.values.emplace_back(key, kv52::ShowValue(*st.value, st.word));
    }
    // With nothing to change no write is queued, but the answer has the same members as after one,
    // with an empty list of results.
    if (req.values.empty()) return Json(200, json{{"module", *name}, {"differences", diff}, {"results", json::array()}}.dump());
    return writeAndWait(std::move(req), ",\"differences\":" + diff.dump());
}

// The checks run from cheap to dear: the origin, the waiting time, the size and form of the body,
// and last the password hash.
HttpResponse Console::login(const HttpRequest& r) {
    // A login from another site's page is no login of ours.
    const std::string origin = r.header("origin");
    // A browser names the page's origin on such a POST; a client that sends none goes on. Both
    // schemes are accepted for the host asked, so a proxy that ends TLS in front does not break
    // the login.
    if (!origin.empty() && origin != "null") {
        const std::string host = r.header("host");
        if (origin != "http://" + host && origin != "https://" + host)
            return Error(403, "a login from another site");
    }
    if (!loginAsked()) return Error(400, "this console asks no login");
    // Asked before the password is looked at, so an address that must wait costs no hash, and even
    // the right password does not shorten its wait.
    if (const std::uint64_t wait = m_sessions.waitFor(r.peer); wait > 0) {
        HttpResponse out = Error(429, "too many failed logins: wait");
        // Milliseconds rounded up to whole seconds: 1500 gives 2 and 1 gives 1, so a client that
        // obeys does not come back too early.
        out.headers.emplace_back("Retry-After", std::to_string((wait + 999) / 1000));
        return out;
    }
    if (r.body.size() > kMaxLoginBody) return Error(413, "too long");
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("user") || !body.contains("password") ||
        !body["user"].is_string() || !body["password"].is_string())
        return Error(400, "send {\"user\": ..., \"password\": ...}");
    const std::string user = body["user"].get<std::string>();
    const std::string password = body["password"].get<std::string>();
    // A copy is taken under the lock, so the slow hash below runs without it and a reload may
    // replace m_users meanwhile.
    std::optional<User> u;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_users.find(user);
        if (it != m_users.end()) u = it->second;
    }
    // An unknown user costs the same time as a wrong password: one hash is checked either way.
    static const std::string kNobody = HashPassword("kv52d: nobody");
    // The test of u has to come last: put first, it would skip the hash for an unknown user and
    // the answer would come back sooner.
    const bool good = VerifyPassword(u ? u->hash : kNobody, password) && u;
    if (!good) {
        m_sessions.failed(r.peer);
        return Error(401, "wrong user or password");
    }
    m_sessions.succeeded(r.peer);
    const Session s = m_sessions.create(user, u->role);
    HttpResponse out = Json(
        200, json{{"user", user}, {"role", RoleName(u->role)}, {"csrf", s.csrf}, {"login", true}}
                 .dump());
    // HttpOnly keeps the token from scripts, which is why the CSRF token travels in the body
    // instead. SameSite=Strict keeps the cookie off requests that other sites start, and Secure is
    // added only over TLS, since a browser would not return such a cookie over plain HTTP.
    out.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + s.token +
                                               "; Path=/; HttpOnly; SameSite=Strict" +
                                               (r.tls ? "; Secure" : ""));
    return out;
}

HttpResponse Console::logout(const HttpRequest& r) {
    m_sessions.remove(CookieValue(r, kCookie));
    m_hub.open();  // closes the streams of that session now
    HttpResponse out = Json(200, "{}");
    // The same name and path as at login, so the browser replaces that cookie, and Max-Age=0 makes
    // it drop it at once.
    out.headers.emplace_back("Set-Cookie", std::string(kCookie) +
                                               "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                               (r.tls ? "; Secure" : ""));
    return out;
}

HttpResponse Console::events(const HttpRequest& r) {
    // A missing or unusable number becomes 0 below, which is no line's number as they count from
    // 1. The stream then opens all the same, just without a line's traffic chosen.
    const auto line = Number(QueryValue(r.query, "traffic"), 1, 1000);
    // Tested before the plant's JSON is built, so a refused stream costs little.
    if (m_hub.full()) return Error(503, "too many live streams open");
    HttpResponse out;
    out.headers.emplace_back("Content-Type", "text/event-stream");
    out.headers.emplace_back("Cache-Control", "no-store");
    // The first event: the whole plant, so a page is complete from the moment it listens.
    out.body = "retry: 2000\nevent: plant\ndata: " + plantJson() + "\n\n";
    // The stream ends with the session it was opened in (logout, expiry, the user removed).
    out.stream = [this, l = line.value_or(0),
                  token = CookieValue(r, kCookie)](std::shared_ptr<StreamSink> sink) {
        // The check runs later, when the request is gone, so it holds its own copy of the token.
        // It asks loginAsked() each time: a stream opened without a login ends once a users file
        // is set, unless its token belongs to a live session.
        m_hub.add(std::move(sink), l,
                  [this, token] { return !loginAsked() || m_sessions.alive(token); });
    };
    return out;
}

// Keeps the latest problem by port, and drops it once the line reports that it is over.
// linesJson() shows it only while the port is closed.
void Console::lineNote(const std::string& port, bool problem, const std::string& text) {
    std::lock_guard lock(m_mutex);
    if (problem)
        m_lineProblem[port] = text;
    else
        m_lineProblem.erase(port);
}

// Null when no failed poll has been noticed for the module. Takes m_mutex, so a caller must not
// hold it.
nlohmann::json Console::lastErrorJson(const std::string& module) {
    std::lock_guard lock(m_mutex);
    const auto e = m_lastError.find(module);
    if (e == m_lastError.end() || !e->second.at) return nullptr;
    return {{"outcome", e->second.outcome}, {"time", e->second.at}};
}

// A line's ring is made when first asked for, so a line without traffic gives an empty list and
// not an error. Locks m_mutex, which the caller must not hold.
TrafficRing& Console::ring(int line) {
    std::lock_guard lock(m_mutex);
    auto& p = m_traffic[line];
    if (!p) p = std::make_unique<TrafficRing>();
    return *p;
}

void Console::reading(const ModuleState& m) {
    const std::int64_t now = m_src.wallMs();
    m_trend.add(m, now);
    int line = 0;
    bool sendLines = false;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_moduleLine.find(m.config.name);
        if (it != m_moduleLine.end()) line = it->second;
        m_readAt[m.config.name] = now;
        LastError& e = m_lastError[m.config.name];
        for (const auto& [outcome, n] : m.polls) {
            const auto seen = e.polls.find(outcome);
            // The state carries running counts, so a failure is new when its count has grown since
            // the last state: from 3 to 4 it is noted with the present time. An outcome not seen
            // before counts from 0. If several have grown, the last one in the map's order is
            // kept.
            if (outcome != "ok" && n > (seen == e.polls.end() ? 0 : seen->second)) {
                e.outcome = outcome;
                e.at = now;
            }
        }
        // Stored only after the comparison, which needs the former counts.
        e.polls = m.polls;
        // The overview of the lines is sent at most once a second, however many modules report in
        // that time. Setting the time under the lock lets only one of two simultaneous readings
        // send it.
        if (now - m_linesSentAt >= 1000) {
            m_linesSentAt = now;
            sendLines = true;
        }
    }
    // From here on the lock is free again, as lastErrorJson() and linesJson() take it themselves.
    json j = Summary(m, line, now, now);
    j["settings"] = SettingsJson(m);
    j["last_error"] = lastErrorJson(m.config.name);
    j["stamp"] = now;
    m_hub.send("module", j.dump());
    if (sendLines) m_hub.send("lines", linesJson(m_src.lines(), m_src.config()));
}

void Console::frame(const std::string& port, rtu::TraceKind kind, const Bytes& bytes) {
    if (kind != rtu::TraceKind::Sent && kind != rtu::TraceKind::Received) return;
    int line = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_portLine.find(port);
        // A port the configuration does not name has no line number to file the frame under, so
        // the frame is dropped.
        if (it == m_portLine.end()) return;
        line = it->second;
    }
    Frame f{m_src.wallMs(), kind == rtu::TraceKind::Sent, Hex(bytes)};
    // The text has to be made first, because the next step moves f into the ring.
    const std::string data = FrameJson(line, f);
    ring(line).add(std::move(f));
    m_hub.send("frame", data, line);
}

// Views and configuration are matched by position and have no other link, so the loop ends with
// the shorter of the two. This can happen when they were fetched on either side of a reload.
std::string Console::linesJson(const std::vector<LineView>& views, const Config& c) {
    json lines = json::array();
    const std::int64_t now = m_src.wallMs();
    for (std::size_t i = 0; i < views.size() && i < c.lines.size(); ++i) {
        const LineView& v = views[i];
        const LineConfig& lc = c.lines[i];
        json l;
        l["n"] = i + 1;
        l["port"] = lc.port;
        l["baud"] = lc.settings.baud;
        l["parity"] = ParityName(lc.settings.parity);
        l["stop"] = lc.settings.stopBits;
        l["open"] = v.stats.portOpen;
        {
            std::lock_guard lock(m_mutex);
            const auto p = m_lineProblem.find(lc.port);
            // A note left from an earlier failure is not shown once the port is open.
            l["problem"] = !v.stats.portOpen && p != m_lineProblem.end() ? json(p->second) : json();
        }
        std::uint64_t total = 0;
        json byKind = json::object();
        for (const auto& [k, n] : v.stats.requests) {
            byKind[k] = n;
            total += n;
        }
        l["requests"] = byKind;
        l["client_requests"] = v.stats.clientRequests;
        l["cycles"] = v.stats.cycles;
        l["overruns"] = v.stats.overruns;
        const double wire = WireLimitMs(lc);
        l["wire_ms"] = std::round(wire * 10) / 10;
        // The period is configured in seconds and shown in milliseconds.
        l["period_ms"] = c.poll.temperatures * 1000;
        // The mean cycle in milliseconds with one decimal: a mean of 0.7312 s is 7312 after the
        // factor of 10000 and 731.2 after the division by 10. Null until a cycle has been timed,
        // which also avoids dividing by zero.
        l["cycle_ms"] = v.stats.durationCount
                            ? json(std::round(v.stats.durationSum /
                                              static_cast<double>(v.stats.durationCount) * 10000) /
                                   10)
                            : json();
        // The share of the poll period that the wire needs at the least, in percent: 600 ms of a 2
        // s period give 30. It stops at 100 even if the period is too short for the modules.
        l["load"] =
            std::round(std::min(100.0, wire / (c.poll.temperatures * 1000) * 100) * 10) / 10;
        {
            std::lock_guard lock(m_mutex);
            // The rate is shared by all who ask for the lines, so it is worked out anew only after
            // a full second and repeated until then. 120 requests in 1500 ms give 80 a second. If
            // the counter has started over, std::min makes the unsigned difference 0 where it
            // would otherwise wrap to a huge number.
            Rate& rate = m_rates[lc.port];
            if (rate.at && now - rate.at >= 1000) {
                rate.perSecond = static_cast<double>(total - std::min(total, rate.requests)) *
                                 1000.0 / static_cast<double>(now - rate.at);
                rate.requests = total;
                rate.at = now;
            } else if (!rate.at) {
                // The first call has nothing to compare with and only sets the starting point.
                rate.requests = total;
                rate.at = now;
            }
            l["rps"] = std::round(rate.perSecond * 10) / 10;
        }
        json mods = json::array();
        for (const ModuleState& m : v.modules) {
            std::int64_t at = 0;
            {
                std::lock_guard lock(m_mutex);
                const auto it = m_readAt.find(m.config.name);
                if (it != m_readAt.end()) at = it->second;
            }
            mods.push_back(Summary(m, static_cast<int>(i) + 1, at, now));
        }
        l["modules"] = mods;
        lines.push_back(l);
    }
    return lines.dump();
}

// The parts are already JSON text and are joined without parsing them again; only the plant's name
// goes through json, which quotes and escapes it. One copy of the configuration serves both the
// name and the lines.
std::string Console::plantJson() {
    const Config c = m_src.config();
    return "{\"name\":" + json(c.name).dump() + ",\"time\":" + std::to_string(m_src.wallMs()) +
           ",\"lines\":" + linesJson(m_src.lines(), c) + ",\"words\":" + CatalogWordsJson() + "}";
}

// Reached only with a session, or when none is asked, and only by GET or HEAD; handle() sees to
// both. Nothing here changes the plant.
HttpResponse Console::api(const HttpRequest& r, const Who& w) {
    const std::string& p = r.path;
    if (p == "/api/session")
        return Json(200, json{{"user", w.user},
                              {"role", RoleName(w.role)},
                              {"csrf", w.csrf},
                              {"login", loginAsked()},
                              {"commissioning", m_src.config().writes.commissioning}}
                             .dump());
    if (p == "/api/plant") return Json(200, plantJson());
    if (p == "/api/audit") return Json(200, m_src.recentAudit ? m_src.recentAudit() : "[]");
    if (p == "/api/events") return events(r);
    if (p == "/api/service") {
        json j;
        j["version"] = KV52_VERSION;
        j["uptime_s"] = m_started.now() / 1000;
        j["name"] = m_src.config().name;
        j["streams"] = m_hub.open();
        j["trend_minutes"] = m_web.trendMinutes;
        // The memory the trend takes once it is full for all configured modules, not what it holds
        // at present.
        j["trend_bytes"] = m_trend.bytesWhenFull([&] {
            std::size_t n = 0;
            for (const LineConfig& l : m_src.config().lines) n += l.modules.size();
            return n;
        }());
        std::string extra = m_src.service ? m_src.service() : "{}";
        // The added members are merged over those above, so one of the same name replaces it. Text
        // that is not a JSON object is left out and the call still succeeds.
        json more = json::parse(extra, nullptr, false);
        if (more.is_object()) j.update(more);
        return Json(200, j.dump());
    }
    if (p.rfind("/api/modules/", 0) == 0) {
        std::string rest = p.substr(13);
        bool trend = false;
        // "oven/trend" becomes "oven" with trend set; the size test leaves a bare "/trend" alone,
        // as it has no name. The ending is cut off before decoding, so a slash within a name, sent
        // as %2F, is not taken for it.
        if (rest.size() > 6 && rest.compare(rest.size() - 6, 6, "/trend") == 0) {
            trend = true;
            rest.resize(rest.size() - 6);
        }
        const auto name = PercentDecode(rest);
        if (!name) return Error(400, "not a module name");
        const auto views = m_src.lines();
        const Config c = m_src.config();
        for (std::size_t i = 0; i < views.size(); ++i)
            for (const ModuleState& m : views[i].modules) {
                if (m.config.name != *name) continue;
                if (trend) {
                    const std::string q = QueryValue(r.query, "minutes");
                    // Without the parameter the whole trend is given. A number outside 1 to the
                    // configured length is refused, not trimmed.
                    const auto minutes = q.empty() ? std::optional<int>(m_web.trendMinutes)
                                                   : Number(q, 1, m_web.trendMinutes);
                    if (!minutes)
                        return Error(400,
                                     "minutes must be 1 to " + std::to_string(m_web.trendMinutes));
                    return Json(
                        200, TrendJson(*minutes, m_trend.recent(*name, *minutes, m_src.wallMs())));
                }
                // Stays 0 when the module has not reported yet, which Summary() shows as null.
                std::int64_t at = 0;
                {
                    std::lock_guard lock(m_mutex);
                    const auto it = m_readAt.find(m.config.name);
                    if (it != m_readAt.end()) at = it->second;
                }
                json j = Summary(m, static_cast<int>(i) + 1, at, m_src.wallMs());
                if (m.block && m.available) {
                    j["block"] = {{"station", m.block->station},
                                  {"baud", Entry(catalog::kBaudEntries, m.block->baudIndex)},
                                  {"stop", Entry(catalog::kStopEntries, m.block->stopIndex)},
                                  {"parity", Entry(catalog::kParityEntries, m.block->parityIndex)}};
                } else {
                    j["block"] = nullptr;
                }
                j["settings"] = SettingsJson(m);
                j["last_error"] = lastErrorJson(m.config.name);
                const LineStats& s = views[i].stats;
                json counters = json::object();
                for (const auto& [k, n] : s.requests) counters[k] = n;
                j["line_counters"] = counters;
                // The views and the configuration come from two separate calls and may differ in
                // length, hence the test before indexing.
                j["line_port"] = i < c.lines.size() ? c.lines[i].port : "";
                j["words"] = json::parse(CatalogWordsJson());
                // Without a policy to ask, the list is empty and the page offers nothing to write.
                j["writable"] = json::parse(WritableJson(
                    m_src.allowed ? m_src.allowed(m.config) : std::vector<std::string>{}));
                return Json(200, j.dump());
            }
        return Error(404, "no module of that name");
    }
    if (p.rfind("/api/lines/", 0) == 0) {
        const std::string rest = p.substr(11);
        const auto slash = rest.find('/');
        const auto n = Number(rest.substr(0, slash), 1, 1000);
        // The test for a missing slash must come before the substr() after it, which would throw
        // on npos. A longer path such as "2/traffic/x" is refused as well.
        if (!n || slash == std::string::npos || rest.substr(slash) != "/traffic")
            return Error(404, "no such line");
        // Checked before ring() is called, which would otherwise make a ring for a line that does
        // not exist.
        if (static_cast<std::size_t>(*n) > m_src.config().lines.size())
            return Error(404, "no such line");
        json frames = json::array();
        for (const Frame& f : ring(*n).frames())
            frames.push_back({{"t", f.wallMs}, {"dir", f.sent ? "tx" : "rx"}, {"hex", f.hex}});
        return Json(200, json{{"line", *n}, {"frames", frames}}.dump());
    }
    return Error(404, "no such call");
}

}  // namespace kv52::daemon::web
