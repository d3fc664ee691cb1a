/*
 * Turns kv52d's TOML text into a Config, collecting mistakes with their line and key so that one
 * run can show many of them. LoadConfig reads the file and ParseConfig hands each section to its
 * Read function; all of them report through one Reader into one list. A refused value leaves the
 * default in place, so reading goes on. [modbus_tcp] is read before [writes], and [writes] before
 * the lines, because each is checked against the earlier one. Rules across sections run last, and
 * the Config is given out only when the list is empty.
 */
#include "daemon/config.h"

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "module/module_values.h"
#include "module/register_map.h"
#include "serial/line_tables.h"
#include "serial/port_choice.h"

namespace kv52::daemon {

namespace {

int LineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// Typed access to the keys of a table. A missing key gives nullopt without an error, and a wrong
// one gives nullopt with an error, so a caller that requires a key must test for its presence
// itself. The reader only refers to the error list, which has to outlive it.
class Reader {
  public:
    explicit Reader(std::vector<ConfigError>& errors) : m_errors(errors) {}

    void error(int line, std::string key, std::string message) {
        m_errors.push_back({line, std::move(key), std::move(message)});
    }

    // Every key of `t` must be one of `known`.
    void onlyKeys(const toml::table& t, const std::string& where,
                  std::initializer_list<std::string_view> known) {
        for (auto&& [k, v] : t) {
            bool ok = false;
            for (auto n : known) ok = ok || k.str() == n;
            if (!ok)
                error(LineOf(v), Join(where, std::string(k.str())),
                      "unknown key (keys here: " + List(known) + ")");
        }
    }

    std::optional<std::string> str(const toml::table& t, const std::string& where,
                                   std::string_view key) {
        const toml::node* n = t.get(key);
        if (!n) return std::nullopt;
        if (auto v = n->value<std::string>()) return *v;
        error(LineOf(*n), Join(where, key), "must be a text in quotes");
        return std::nullopt;
    }

    std::optional<bool> boolean(const toml::table& t, const std::string& where,
                                std::string_view key) {
        const toml::node* n = t.get(key);
        if (!n) return std::nullopt;
        // The type is tested first because toml++'s value() also converts between types; a number
        // here must be an error, not a truth value.
        if (n->is_boolean()) return n->value<bool>();
        error(LineOf(*n), Join(where, key), "must be true or false");
        return std::nullopt;
    }

    std::optional<long long> integer(const toml::table& t, const std::string& where,
                                     std::string_view key, long long lo, long long hi) {
        const toml::node* n = t.get(key);
        if (!n) return std::nullopt;
        // Tested before value() for the same reason: only a TOML integer counts, and 5.0 is
        // refused even though it is whole.
        if (n->is_integer()) {
            const long long v = *n->value<std::int64_t>();
            if (v >= lo && v <= hi) return v;
        }
        error(LineOf(*n), Join(where, key),
              "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return std::nullopt;
    }

    // Seconds: an integer or a float within lo..hi.
    std::optional<double> seconds(const toml::table& t, const std::string& where,
                                  std::string_view key, double lo, double hi) {
        return number(t, where, key, lo, hi, "seconds");
    }

    // A number within lo..hi, an integer or a float.
    std::optional<double> number(const toml::table& t, const std::string& where,
                                 std::string_view key, double lo, double hi,
                                 std::string_view unit) {
        const toml::node* n = t.get(key);
        if (!n) return std::nullopt;
        if (n->is_integer() || n->is_floating_point()) {
            const double v = *n->value<double>();
            // TOML can spell inf and nan as floats; neither is taken as a number here.
            if (std::isfinite(v) && v >= lo && v <= hi) return v;
        }
        std::ostringstream o;
        o << "must be a number of " << unit << " from " << lo << " to " << hi;
        error(LineOf(*n), Join(where, key), o.str());
        return std::nullopt;
    }

    std::optional<ListenAddress> listen(const toml::table& t, const std::string& where) {
        const auto text = str(t, where, "listen");
        // Without a listen key there is no error, and the caller keeps the default address of its
        // section. A text that cannot be parsed is reported and leaves the default too.
        if (!text) return std::nullopt;
        auto a = ParseListen(*text);
        if (!a)
            error(LineOf(*t.get("listen")), Join(where, "listen"),
                  "\"" + *text +
                      "\" is not host:port (an address such as 127.0.0.1 or [::1], a port "
                      "1 to 65535)");
        return a;
    }

    static std::string Join(const std::string& where, std::string_view key) {
        // Builds the dotted path shown in messages: "mqtt" and "port" give "mqtt.port", while a
        // key at the top level, where `where` is empty, stands alone.
        return where.empty() ? std::string(key) : where + "." + std::string(key);
    }
    static std::string List(std::initializer_list<std::string_view> keys) {
        std::string s;
        for (auto k : keys) s += (s.empty() ? "" : ", ") + std::string(k);
        return s;
    }

  private:
    std::vector<ConfigError>& m_errors;
};

// The period of temperature polls, of a line or of one module.
constexpr double kPeriodMin = 0.01;
constexpr double kPeriodMax = 86400;

// Gives nullptr both for a section that is absent, which is allowed, and for a key of that name
// that is no table, which is reported. Callers just skip the section in either case.
const toml::table* SubTable(Reader& r, const toml::table& root, std::string_view key) {
    const toml::node* n = root.get(key);
    if (!n) return nullptr;
    if (const auto* t = n->as_table()) return t;
    r.error(LineOf(*n), std::string(key), "must be a section [" + std::string(key) + "]");
    return nullptr;
}

// A file [mqtt] names: one this process can read, and when `secret`, one nobody but its owner
// and kv52d's group can read.
std::optional<std::string> ReadFileKey(Reader& r, const toml::table& t, std::string_view key,
                                       const FileCheck& files, bool secret) {
    const auto v = r.str(t, "mqtt", key);
    if (!v) return std::nullopt;
    const int line = LineOf(*t.get(key));
    const std::string where = "mqtt." + std::string(key);
    const auto facts = files.facts(*v);
    if (!facts) {
        r.error(line, where, "\"" + *v + "\" cannot be read");
        return std::nullopt;
    }
    // The permission rules apply to secrets only; for a certificate, being readable by this
    // process is enough, and problem stays empty.
    if (const std::string problem = secret ? SecretFileProblem(*v, *facts, files) : "";
        !problem.empty()) {
        r.error(line, where, problem);
        return std::nullopt;
    }
    return v;
}

// Fills a fresh MqttConfig, whose defaults stand for every key that is missing or refused, and
// stores it even after errors. The presence of the section is what sets c.mqtt, so the later
// checks see it whatever its keys held.
void ReadMqtt(Reader& r, const toml::table& t, Config& c, const FileCheck& files) {
    MqttConfig m;
    r.onlyKeys(t, "mqtt",
               {"host", "port", "prefix", "discovery", "discovery_prefix", "client_id", "user",
                "password_file", "ca_file", "cert_file", "key_file", "keepalive", "qos", "retain",
                "deadband", "max_interval"});
    if (auto v = r.str(t, "mqtt", "host")) {
        if (v->empty())
            r.error(LineOf(*t.get("host")), "mqtt.host", "must not be empty");
        else
            m.host = *v;
    }
    if (auto v = r.integer(t, "mqtt", "port", 1, 65535)) m.port = static_cast<int>(*v);
    if (auto v = r.str(t, "mqtt", "prefix")) {
        bool ok = !v->empty() && v->front() != '/' && v->back() != '/';
        std::size_t start = 0;
        // Checks the prefix level by level. For "a/b" the levels are "a" (start 0, end 1) and "b"
        // (start 2, end 3); then start is 4, past the size of 3, and the loop ends. The min turns
        // npos of the last level into the size. "a//b" fails on the empty level between the
        // slashes.
        while (ok && start <= v->size()) {
            const std::size_t end = std::min(v->find('/', start), v->size());
            ok = IsTopicLevel(std::string_view(*v).substr(start, end - start));
            start = end + 1;
        }
        if (!ok)
            r.error(LineOf(*t.get("prefix")), "mqtt.prefix",
                    "\"" + *v + "\" is not a topic: levels separated by /, none empty, no + or #");
        else
            m.prefix = *v;
    }
    if (auto v = r.boolean(t, "mqtt", "discovery")) m.discovery = *v;
    if (auto v = r.str(t, "mqtt", "discovery_prefix")) {
        if (!IsTopicLevel(*v))
            r.error(LineOf(*t.get("discovery_prefix")), "mqtt.discovery_prefix",
                    "must be one topic level (no /, + or #)");
        else
            m.discoveryPrefix = *v;
    }
    if (auto v = r.str(t, "mqtt", "client_id")) {
        if (v->empty() || v->size() > 65535)
            r.error(LineOf(*t.get("client_id")), "mqtt.client_id", "must not be empty");
        else
            m.clientId = *v;
    }
    if (auto v = r.str(t, "mqtt", "user")) m.user = *v;
    if (auto v = ReadFileKey(r, t, "password_file", files, true)) m.passwordFile = *v;
    // Must follow the reading of user. It looks at the value, not the key, so user = "" does not
    // satisfy it either.
    if (t.get("password_file") && m.user.empty())
        r.error(LineOf(*t.get("password_file")), "mqtt.password_file",
                "needs mqtt.user, the name it is the password of");
    if (auto v = ReadFileKey(r, t, "ca_file", files, false)) m.caFile = *v;
    if (auto v = ReadFileKey(r, t, "cert_file", files, false)) m.certFile = *v;
    if (auto v = ReadFileKey(r, t, "key_file", files, true)) m.keyFile = *v;
    // kv52d's own certificate goes with its key, and only over TLS.
    const auto needs = [&](std::string_view key, std::string_view other, const std::string& why) {
        // Looks at which keys are present, not at what was stored: a key_file refused above has
        // had its own error and is not also called missing.
        if (t.get(key) && !t.get(other))
            r.error(LineOf(*t.get(key)), "mqtt." + std::string(key),
                    "needs mqtt." + std::string(other) + ", " + why);
    };
    needs("cert_file", "key_file", "the certificate's private key");
    needs("key_file", "cert_file", "the certificate it is the key of");
    needs("cert_file", "ca_file", "the authority of the broker's certificate (TLS)");
    if (auto v = r.integer(t, "mqtt", "keepalive", 5, 3600)) m.keepalive = static_cast<int>(*v);
    if (auto v = r.integer(t, "mqtt", "qos", 0, 2)) m.qos = static_cast<int>(*v);
    if (auto v = r.boolean(t, "mqtt", "retain")) m.retain = *v;
    if (auto v = r.number(t, "mqtt", "deadband", 0, 100, "degrees")) m.deadband = *v;
    if (auto v = r.seconds(t, "mqtt", "max_interval", 0, 86400)) m.maxInterval = *v;
    c.mqtt = m;
}

// Reads the section into a fresh ModbusTcpConfig and sets c.modbusTcp even when keys were refused.
// ParseConfig relies on that when it compares allow_writes with [writes].
void ReadModbusTcp(Reader& r, const toml::table& t, Config& c) {
    ModbusTcpConfig m;
    r.onlyKeys(t, "modbus_tcp",
               {"listen", "allow_writes", "max_connections", "idle_timeout", "allow", "max_age_ms"});
    if (auto a = r.listen(t, "modbus_tcp")) m.listen = *a;
    if (auto v = r.boolean(t, "modbus_tcp", "allow_writes")) m.allowWrites = *v;
    if (auto v = r.integer(t, "modbus_tcp", "max_connections", 1, 1000))
        m.maxConnections = static_cast<int>(*v);
    if (auto v = r.seconds(t, "modbus_tcp", "idle_timeout", 1, 86400)) m.idleTimeout = *v;
    if (auto v = r.integer(t, "modbus_tcp", "max_age_ms", 0, 3600000))
        m.maxAgeMs = static_cast<int>(*v);
    if (const toml::node* n = t.get("allow")) {
        const auto* arr = n->as_array();
        if (!arr) {
            r.error(LineOf(*n), "modbus_tcp.allow", "must be a list of addresses in quotes");
        } else {
            // Entries are checked one by one, so each bad one gets its own error, counted from 1.
            // inet_pton takes a plain IPv4 or IPv6 address only; a host name or a range with a
            // prefix length is refused. The parsed form is dropped and the text is kept as
            // written.
            for (std::size_t i = 0; i < arr->size(); ++i) {
                const auto s = (*arr)[i].value<std::string>();
                in6_addr a6{};
                in_addr a4{};
                if (!s || (inet_pton(AF_INET, s->c_str(), &a4) != 1 &&
                           inet_pton(AF_INET6, s->c_str(), &a6) != 1))
                    r.error(LineOf((*arr)[i]), "modbus_tcp.allow[" + std::to_string(i + 1) + "]",
                            "must be an IP address in quotes, such as \"127.0.0.1\"");
                else
                    m.allow.push_back(*s);
            }
        }
    }
    c.modbusTcp = m;
}

// A file of secrets (the users' hashes, the TLS key): readable by kv52d, by nobody else.
bool SecretFile(Reader& r, int line, const std::string& key, const std::string& path,
                const FileCheck& files, const std::string& missing) {
    const auto facts = files.facts(path);
    if (!facts) {
        r.error(line, key, "\"" + path + "\" cannot be read" + missing);
        return false;
    }
    if (const std::string problem = SecretFileProblem(path, *facts, files); !problem.empty()) {
        r.error(line, key, problem);
        return false;
    }
    return true;
}

void ReadWeb(Reader& r, const toml::table& t, Config& c, const FileCheck& files) {
    WebConfig w;
    r.onlyKeys(t, "web",
               {"listen", "users_file", "cert_file", "key_file", "insecure_http", "trend_minutes",
                "root"});
    if (auto a = r.listen(t, "web")) w.listen = *a;
    // Falls back to the section's own line, because errors about listen can concern the default
    // address when the key is not there at all.
    const auto lineOf = [&](std::string_view key) {
        const toml::node* n = t.get(key);
        return n ? LineOf(*n) : static_cast<int>(t.source().begin.line);
    };
    if (auto v = r.str(t, "web", "users_file")) {
        if (SecretFile(r, lineOf("users_file"), "web.users_file", *v, files,
                       " (kv52d --add-user NAME --users-file " + *v + " makes it)"))
            w.usersFile = *v;
    }
    if (auto v = r.str(t, "web", "cert_file")) {
        if (!files.facts(*v))
            r.error(lineOf("cert_file"), "web.cert_file", "\"" + *v + "\" cannot be read");
        else
            w.certFile = *v;
    }
    if (auto v = r.str(t, "web", "key_file")) {
        if (SecretFile(r, lineOf("key_file"), "web.key_file", *v, files, "")) w.keyFile = *v;
    }
    // Presence in the table is what counts, so a certificate that could not be read does not also
    // draw the message that it is missing.
    const bool cert = t.get("cert_file") != nullptr, key = t.get("key_file") != nullptr;
    if (cert != key)
        r.error(lineOf(cert ? "cert_file" : "key_file"), cert ? "web.cert_file" : "web.key_file",
                cert ? "needs web.key_file, the certificate's private key"
                     : "needs web.cert_file, the certificate of this key");
    if (auto v = r.boolean(t, "web", "insecure_http")) w.insecureHttp = *v;
    if (auto v = r.integer(t, "web", "trend_minutes", 1, 1440))
        w.trendMinutes = static_cast<int>(*v);
    if (auto v = r.str(t, "web", "root")) {
        if (v->empty())
            r.error(lineOf("root"), "web.root", "must not be empty");
        else
            w.root = *v;
    }
    // Applies to the default address as well as to a configured one. On a loopback address neither
    // a users file nor TLS is required.
    if (!w.listen.loopback()) {
        if (!t.get("users_file"))
            r.error(lineOf("listen"), "web.listen",
                    w.listen.text() +
                        " reaches beyond this machine: it needs web.users_file (who may log in)");
        // Only the case with neither file is reported here; a certificate without its key, or a
        // key without its certificate, already got its error above.
        if (!cert && !key && !w.insecureHttp)
            r.error(lineOf("listen"), "web.listen",
                    w.listen.text() +
                        " reaches beyond this machine: it needs web.cert_file and web.key_file "
                        "(TLS), or insecure_http = true to send passwords unencrypted");
    }
    c.web = w;
}

// Writes straight into c.poll, which exists with its defaults whether or not the section is there.
// A refused key therefore leaves that one default and does not touch the others.
void ReadPoll(Reader& r, const toml::table& t, Config& c) {
    r.onlyKeys(t, "poll", {"temperatures", "settings", "offline_after", "offline_retry"});
    if (auto v = r.seconds(t, "poll", "temperatures", kPeriodMin, kPeriodMax))
        c.poll.temperatures = *v;
    // The upper limit is a week, 604800 seconds, against one day for the temperatures.
    if (auto v = r.seconds(t, "poll", "settings", 0.01, 86400 * 7)) c.poll.settings = *v;
    if (auto v = r.integer(t, "poll", "offline_after", 1, 1000))
        c.poll.offlineAfter = static_cast<int>(*v);
    if (auto v = r.seconds(t, "poll", "offline_retry", 0.01, 10)) c.poll.offlineRetry = *v;
}

// channels = { 1 = "flue gas", 7 = "return" }
void ReadChannelNames(Reader& r, const toml::node& n, const std::string& where, ModuleConfig& m) {
    const auto* t = n.as_table();
    if (!t) {
        r.error(LineOf(n), where,
                "must be a table of channel names, such as { 1 = \"flue gas\", 7 = \"return\" }");
        return;
    }
    // Name to channel number, to refuse a name given twice and to say which channel has it. toml++
    // keeps keys sorted as text, so "10" comes before "2": if both carry the same name, the error
    // falls on 2.
    std::map<std::string, int> taken;
    for (auto&& [k, v] : *t) {
        const std::string key(k.str());
        const std::string at = where + "." + key;
        const int line = LineOf(v);
        int number = 0;
        // At most two digits keep stoi in range, and a leading zero is refused so that "1" and
        // "01" cannot both name channel 1. Whatever fails leaves number at 0, which the range test
        // below turns into the error.
        if (!key.empty() && key.size() <= 2 && key.front() != '0' &&
            key.find_first_not_of("0123456789") == std::string::npos)
            number = std::stoi(key);
        if (number < 1 || number > regs::kChannels) {
            r.error(line, at,
                    "\"" + key + "\" is not a channel: the channels are 1 to " +
                        std::to_string(regs::kChannels));
            continue;
        }
        const auto name = v.value<std::string>();
        if (!name) {
            r.error(line, at, "must be a name in quotes");
            continue;
        }
        if (!IsPlainName(*name)) {
            r.error(line, at, "\"" + *name +
                                  "\" cannot be a channel's name: not empty, no control characters");
            continue;
        }
        const auto [it, fresh] = taken.emplace(*name, number);
        if (!fresh) {
            r.error(line, at,
                    "\"" + *name + "\" is already the name of channel " + std::to_string(it->second));
            continue;
        }
        m.channelNames[number] = *name;
    }
}

// Names of values a door may write ([writes] allow, a module's writes): each a catalog name of a
// channel value; the station, the line settings and the read-only values are refused.
std::optional<std::vector<std::string>> ReadWriteNames(Reader& r, const toml::node& n,
                                                       const std::string& key) {
    const auto* arr = n.as_array();
    if (!arr) {
        r.error(LineOf(n), key, "must be a list of value names in quotes, such as [\"enable\"]");
        return std::nullopt;
    }
    std::string names;
    for (const std::string& w : DoorWritableNames()) names += (names.empty() ? "" : ", ") + w;
    std::vector<std::string> out;
    // All or nothing: every bad entry is reported, but one is enough to give nullopt, and the
    // caller then keeps what it had. An empty list is valid and gives an empty vector, which is
    // not the same as nullopt.
    bool ok = true;
    for (std::size_t i = 0; i < arr->size(); ++i) {
        const toml::node& e = (*arr)[i];
        const std::string where = key + "[" + std::to_string(i + 1) + "]";
        const auto s = e.value<std::string>();
        if (!s) {
            r.error(LineOf(e), where, "must be a value name in quotes (" + names + ")");
            ok = false;
            continue;
        }
        const ValueDef* def = FindValue(*s);
        // This case comes first to give a writable value that belongs to the whole module its own
        // message. The next test would refuse it as well, but would call it read-only.
        if (def && !def->perChannel && def->writable) {
            r.error(LineOf(e), where,
                    "\"" + *s +
                        "\" is never written through kv52d: the station and the line settings "
                        "are changed by commissioning only (values here: " + names + ")");
            ok = false;
        } else if (std::find(DoorWritableNames().begin(), DoorWritableNames().end(), *s) ==
                   DoorWritableNames().end()) {
            r.error(LineOf(e), where,
                    "\"" + *s + "\" is " + (def ? "read-only" : "no value of the module") +
                        " (values here: " + names + ")");
            ok = false;
        } else if (std::find(out.begin(), out.end(), *s) != out.end()) {
            r.error(LineOf(e), where, "\"" + *s + "\" is named twice");
            ok = false;
        } else {
            out.push_back(*s);
        }
    }
    if (!ok) return std::nullopt;
    return out;
}

void ReadWrites(Reader& r, const toml::table& t, Config& c) {
    r.onlyKeys(t, "writes", {"allow", "audit_file", "commissioning"});
    // The section's line is kept in the Config, so a later message about [writes] can still point
    // to it.
    c.writes.line = LineOf(t);
    if (const toml::node* n = t.get("allow"))
        if (auto v = ReadWriteNames(r, *n, "writes.allow")) c.writes.allow = *v;
    if (auto v = r.str(t, "writes", "audit_file")) {
        if (v->empty())
            r.error(LineOf(*t.get("audit_file")), "writes.audit_file",
                    "must not be empty (leave it out for no file)");
        else
            c.writes.auditFile = *v;
    }
    if (auto v = r.boolean(t, "writes", "commissioning")) c.writes.commissioning = *v;
}

// Reads one [[line.module]]. m.line must already be set, as it stands in for keys that are
// missing, and c.writes must be complete, as the module's own list is checked against it.
void ReadModule(Reader& r, const toml::table& t, const std::string& where, ModuleConfig& m,
                const Config& c) {
    r.onlyKeys(t, where, {"station", "name", "unit", "channels", "temperatures", "writes"});
    if (const toml::node* n = t.get("writes")) {
        if (auto v = ReadWriteNames(r, *n, where + ".writes")) {
            // The index fits both v and the TOML array: ReadWriteNames gives a list only when it
            // took every entry, so none was left out and the error lands on the right one.
            for (std::size_t i = 0; i < v->size(); ++i)
                if (std::find(c.writes.allow.begin(), c.writes.allow.end(), (*v)[i]) ==
                    c.writes.allow.end())
                    r.error(LineOf(*n->as_array()->get(i)),
                            where + ".writes[" + std::to_string(i + 1) + "]",
                            "\"" + (*v)[i] +
                                "\" is not in [writes] allow: a module's writes may only narrow "
                                "them");
            m.writes = *v;
        }
    }
    const auto lineOf = [&](std::string_view key) {
        const toml::node* n = t.get(key);
        return n ? LineOf(*n) : m.line;
    };
    m.stationLine = lineOf("station");
    m.nameLine = lineOf("name");
    // Without a unit key the unit comes from the station, so an error about a unit used twice
    // points to the station's line.
    m.unitLine = t.get("unit") ? lineOf("unit") : m.stationLine;
    // The getters say nothing about a missing key, so a required one is tested here first and gets
    // a message that explains what it is.
    if (!t.get("station"))
        r.error(m.line, where + ".station", "is missing (the module's address, 1 to 247)");
    else if (auto v = r.integer(t, where, "station", regs::kStationMin, regs::kStationMax))
        m.station = static_cast<int>(*v);
    if (!t.get("name"))
        r.error(m.line, where + ".name", "is missing (the module's name in topics and labels)");
    else if (auto v = r.str(t, where, "name")) {
        if (!IsTopicLevel(*v))
            r.error(LineOf(*t.get("name")), where + ".name",
                    "\"" + *v + "\" cannot be a topic level: not empty, no /, + or #");
        else
            m.name = *v;
    }
    if (const toml::node* n = t.get("channels")) ReadChannelNames(r, *n, where + ".channels", m);
    // Must follow the reading of station, whose number is the default unit. With station = 7 and
    // no unit key, the unit is 7.
    m.unit = m.station;
    if (const toml::node* n = t.get("unit")) {
        // Zero is outside 1 to 255 anyway; it is caught first only to give the reason in the
        // message.
        if (n->is_integer() && *n->value<std::int64_t>() == 0)
            r.error(LineOf(*n), where + ".unit",
                    "0 cannot be a unit id (it is the broadcast address): use 1 to 255");
        else if (auto v = r.integer(t, where, "unit", 1, 255))
            m.unit = static_cast<int>(*v);
    }
    // Stays nullopt when the key is absent, which keeps "no period of its own" apart from any
    // period that could be set. The limits are those of the [poll] key.
    m.temperatures = r.seconds(t, where, "temperatures", kPeriodMin, kPeriodMax);
}

// Reads one [[line]] and its modules. l.line must be set before the call, since a missing port or
// module list is reported there. `c` is only passed on, so that modules can be checked against
// [writes].
void ReadLine(Reader& r, const toml::table& t, const std::string& where, LineConfig& l,
              const Config& c) {
    r.onlyKeys(t, where, {"port", "baud", "parity", "stop", "timeout_ms", "retries", "module"});
    if (!t.get("port"))
        r.error(l.line, where + ".port", "is missing (a device path, a COM number or a URL)");
    else if (auto v = r.str(t, where, "port")) {
        if (v->empty())
            r.error(LineOf(*t.get("port")), where + ".port", "must not be empty");
        else
            l.port = *v;
    }
    if (auto v = r.integer(t, where, "baud", 1, 4000000)) {
        BuildLineTables();
        // The range test above makes the cast to 32 bits fit; a negative code then means that the
        // line has no such rate.
        if (BaudToCode(static_cast<std::int32_t>(*v)) < 0)
            r.error(LineOf(*t.get("baud")), where + ".baud",
                    "the serial line cannot run at " + std::to_string(*v) +
                        " bit/s (rates: 1200 ... 115200, 230400, 460800, 921600)");
        else
            l.settings.baud = static_cast<long>(*v);
    }
    if (auto v = r.str(t, where, "parity")) {
        if (*v == "none")
            l.settings.parity = Parity::None;
        else if (*v == "odd")
            l.settings.parity = Parity::Odd;
        else if (*v == "even")
            l.settings.parity = Parity::Even;
        else
            r.error(LineOf(*t.get("parity")), where + ".parity", "must be none, odd or even");
    }
    if (const toml::node* n = t.get("stop")) {
        if (n->is_integer() && (*n->value<std::int64_t>() == 1 || *n->value<std::int64_t>() == 2))
            l.settings.stopBits = static_cast<int>(*n->value<std::int64_t>());
        else
            r.error(LineOf(*n), where + ".stop", "must be 1 or 2");
    }
    if (auto v = r.integer(t, where, "timeout_ms", 1, 60000))
        l.timeoutMs = static_cast<std::uint32_t>(*v);
    if (auto v = r.integer(t, where, "retries", 0, 10)) l.retries = static_cast<int>(*v);
    const toml::node* mods = t.get("module");
    if (!mods) {
        r.error(l.line, where + ".module", "the line has no [[line.module]]");
        return;
    }
    const auto* arr = mods->as_array();
    // True only for an array that is not empty and holds nothing but tables, so as_table() in the
    // loop below cannot give nullptr.
    if (!arr || !arr->is_array_of_tables()) {
        r.error(LineOf(*mods), where + ".module", "must be [[line.module]] sections");
        return;
    }
    for (std::size_t i = 0; i < arr->size(); ++i) {
        ModuleConfig m;
        // Set before ReadModule, which uses it for errors about missing keys.
        m.line = LineOf((*arr)[i]);
        ReadModule(r, *(*arr)[i].as_table(), where + ".module[" + std::to_string(i + 1) + "]", m,
                   c);
        l.modules.push_back(m);
    }
}

// Rules across sections: names, units, stations and ports once each.
void CheckWhole(Reader& r, const Config& c) {
    std::map<std::string, std::pair<int, std::string>> names, ports;
    std::map<int, std::pair<int, std::string>> units;
    for (std::size_t li = 0; li < c.lines.size(); ++li) {
        const LineConfig& l = c.lines[li];
        const std::string lw = "line[" + std::to_string(li + 1) + "]";
        // A missing port already has its error. Without this test, two lines lacking a port would
        // also be reported as sharing one.
        if (!l.port.empty()) {
            // Lines are compared by what PortKey makes of the port, while the message shows the
            // port as it was written.
            const auto [it, fresh] = ports.emplace(PortKey(l.port), std::pair{l.line, lw});
            if (!fresh)
                r.error(l.line, lw + ".port",
                        "\"" + l.port + "\" is already the port of " + it->second.second +
                            " (line " + std::to_string(it->second.first) + "): one owner per port");
        }
        // Made anew for each line, since a station number only has to be unique on its own line.
        // Units are unique across all lines: station 1 on two lines gives unit 1 twice by default,
        // and the second module needs a unit key.
        std::map<int, std::string> stations;
        for (std::size_t mi = 0; mi < l.modules.size(); ++mi) {
            const ModuleConfig& m = l.modules[mi];
            const std::string mw = lw + ".module[" + std::to_string(mi + 1) + "]";
            if (!m.name.empty()) {
                const auto [it, fresh] = names.emplace(m.name, std::pair{m.nameLine, mw});
                if (!fresh)
                    r.error(m.nameLine, mw + ".name",
                            "\"" + m.name + "\" is already the name of " + it->second.second +
                                " (line " + std::to_string(it->second.first) + ")");
            }
            const auto [sit, sfresh] = stations.emplace(m.station, mw);
            if (!sfresh)
                r.error(m.stationLine, mw + ".station",
                        "station " + std::to_string(m.station) + " is already " + sit->second +
                            " on this line");
            const auto [uit, ufresh] = units.emplace(m.unit, std::pair{m.unitLine, mw});
            if (!ufresh)
                r.error(m.unitLine, mw + ".unit",
                        "unit id " + std::to_string(m.unit) + " is already " + uit->second.second +
                            " (line " + std::to_string(uit->second.first) +
                            "); give one of them another unit = ...");
        }
    }
}

// Two listeners never share an address by accident: the second would fail to bind at start,
// or, on a wildcard address, take the other's clients. A listener may name a section whose
// HTTP server it shares on purpose (a console beside /metrics).
struct Listener {
    std::string section;
    ListenAddress address;
    std::string sharesWith;  // a section whose listener it may share, "" for none
};

bool Overlap(const ListenAddress& a, const ListenAddress& b) {
    // A wildcard of either family overlaps every host on the same port, because an IPv6 wildcard
    // socket can take IPv4 clients too.
    const auto any = [](const std::string& h) { return h == "0.0.0.0" || h == "::"; };
    return a.port == b.port && (a.host == b.host || any(a.host) || any(b.host));
}

void CheckListeners(Reader& r, const toml::table& root, const std::vector<Listener>& listeners) {
    // Gives the line of the listen key, or of the section when the address is the default one, or
    // 0 when there is no such table.
    const auto lineOf = [&](const std::string& section) {
        const toml::table* t = root.get(section) ? root.get(section)->as_table() : nullptr;
        if (!t) return 0;
        const toml::node* n = t->get("listen");
        return LineOf(n ? *n : static_cast<const toml::node&>(*t));
    };
    // Each pair is looked at once, with j below i, so a clash gives one error, on the listener
    // later in the list.
    for (std::size_t i = 0; i < listeners.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const Listener& a = listeners[j];
            const Listener& b = listeners[i];
            if (!Overlap(a.address, b.address)) continue;
            // Sharing is excused only for the very same host and port, and either side may name
            // the other. A wildcard that merely covers the other's address is still an error.
            if (a.address == b.address && (b.sharesWith == a.section || a.sharesWith == b.section))
                continue;
            r.error(lineOf(b.section), b.section + ".listen",
                    b.address.text() + " is already " + a.section + ".listen (" +
                        a.address.text() + ", line " + std::to_string(lineOf(a.section)) +
                        "): one listener per address");
        }
}

}  // namespace

const std::vector<std::string>& DoorWritableNames() {
    // Built from the value catalog at the first call and kept until the program ends, so the
    // reference stays valid for callers.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const ValueDef& v : AllValues())
            if (v.perChannel && v.writable) n.emplace_back(v.name);
        return n;
    }();
    return names;
}

bool ListenAddress::loopback() const {
    in_addr a4{};
    // The whole 127 block is loopback, not just one address. ntohl puts the first octet into the
    // top eight bits: 0x7F000001 shifted right by 24 gives 0x7F, which is 127.
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    return host == "::1";
}

std::string ListenAddress::text() const {
    // A colon in the host means IPv6, which needs brackets to keep the port apart; ParseListen
    // reads this form back.
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

std::optional<ListenAddress> ParseListen(std::string_view text) {
    // The last colon separates the port, so the colons of a bracketed IPv6 address stay in the
    // host: "[::1]:8080" splits into "[::1]" and "8080".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
    std::string host(text.substr(0, colon));
    const std::string_view portText = text.substr(colon + 1);
    // Five digits at most keep stoi within an int; 99999 gets past this test and is refused by the
    // range below. Signs and spaces are refused because they are not digits.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int port = std::stoi(std::string(portText));
    if (port < 1 || port > 65535) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
        return ListenAddress{host, port};
    }
    // Replaced by its address, so that loopback() and Overlap, which look at the host text, see
    // the same host either way. No other name is resolved.
    if (host == "localhost") host = "127.0.0.1";
    in_addr a4{};
    // Also refuses an empty host, as in ":8080", and an IPv6 address without brackets.
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
    return ListenAddress{host, port};
}

std::string ConfigError::text(std::string_view file) const {
    // Builds texts such as "kv52d.toml:12: mqtt.port: must be ...". The line is left out when it
    // is 0, as for a file that cannot be read, and the key when it is empty, as for a syntax
    // error.
    std::string s(file);
    if (line > 0) s += ":" + std::to_string(line);
    s += ": ";
    if (!key.empty()) s += key + ": ";
    return s + message;
}

std::string ModuleConfig::channelName(int number) const {
    // An empty result means the channel has no name; a configured name is never empty, as
    // IsPlainName refuses that.
    const auto it = channelNames.find(number);
    return it == channelNames.end() ? std::string() : it->second;
}

bool IsTopicLevel(std::string_view name) {
    // The three characters refused here have a meaning in MQTT topics: + and # are wildcards and /
    // separates levels. Inside a name they would change which topic it stands for.
    return IsPlainName(name) && name.find_first_of("+#/") == std::string_view::npos;
}

// Accepts 1 to 200 bytes of valid UTF-8 without ASCII control characters. The limit counts bytes,
// not characters, so a name of two-byte letters may have 100 of them.
bool IsPlainName(std::string_view name) {
    if (name.empty() || name.size() > 200) return false;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        // UTF-8: a lead byte and its continuation bytes, no overlong or surrogate forms.
        int extra = 0;
        std::uint32_t cp = 0;
        // Two-byte forms start at C2, since C0 and C1 could only be overlong forms of ASCII. For
        // C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A character cut off at the end of the name is refused here, before the loop below reads
        // its continuation bytes.
        if (i + static_cast<std::size_t>(extra) >= name.size()) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(name[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Lead bytes alone do not rule these out: E0 80 80 would decode to 0, an overlong form,
        // and F4 BF BF BF to 0x13FFFF, above the last code point. ED can also lead into the
        // surrogates, D800 to DFFF.
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// The FileCheck that asks the real system. The rules on files go through these functions only, so
// ParseConfig can also be given other answers than the disk's.
FileCheck FilesOnDisk() {
    FileCheck f;
    f.facts = [](const std::string& path) -> std::optional<FileFacts> {
        struct stat st {};
        // stat follows symbolic links, so the mode and owner are those of the target. Directories
        // and devices count as files that cannot be read.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        // As the process is: kv52d under its unit, or whoever runs --check-config.
        if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
        return FileFacts{static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
    };
    f.serviceGid = ::getegid();
    f.userName = [](unsigned uid) {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        // found points to pw, and its strings lie in buf, so the name is copied out before both go
        // away. A user without an entry is shown by number.
        if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
            return std::string(found->pw_name);
        return std::to_string(uid);
    };
    f.groupName = [](unsigned gid) {
        std::vector<char> buf(16384);
        group gr{};
        group* found = nullptr;
        if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found)
            return std::string(found->gr_name);
        return std::to_string(gid);
    };
    return f;
}

// Returns an empty string when the permissions will do, otherwise the whole message. Others may
// have neither read nor write access, and a group may have it only when it is serviceGid. So 0600
// passes, 0640 passes with that group and fails with another, and 0644 fails with any group.
std::string SecretFileProblem(const std::string& path, const FileFacts& f,
                              const FileCheck& files) {
    const bool others = (f.mode & 0006) != 0;
    const bool foreignGroup = (f.mode & 0060) != 0 && f.gid != files.serviceGid;
    if (!others && !foreignGroup) return "";
    // Who can read it and who else can change it, as the permission bits say.
    const auto list = [](const std::vector<std::string>& names) {
        std::string s;
        // Joins names the way a sentence does: "a", "a and b", "a, b and c".
        for (std::size_t i = 0; i < names.size(); ++i)
            s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
        return s;
    };
    std::vector<std::string> readers, writers;
    if (f.mode & 0400) readers.push_back("its owner " + files.userName(f.uid));
    if (f.mode & 0040) readers.push_back("the group " + files.groupName(f.gid));
    if (f.mode & 0004) readers.push_back("every user of this machine");
    // Only those who can write but not read are listed as writers; whoever can read is already
    // named above.
    if (foreignGroup && (f.mode & 0020) && !(f.mode & 0040))
        writers.push_back("the group " + files.groupName(f.gid));
    if ((f.mode & 0002) && !(f.mode & 0004)) writers.push_back("every user of this machine");
    std::string who;
    if (!readers.empty()) who = "can be read by " + list(readers);
    if (!writers.empty()) who += (who.empty() ? "" : ", and ") + ("changed by " + list(writers));
    char mode[8];
    // Four octal digits, as chmod takes them: 0640 prints as "0640". Only the twelve permission
    // bits come from FilesOnDisk, so the text fits the buffer.
    std::snprintf(mode, sizeof mode, "%04o", f.mode);
    const std::string own = files.groupName(files.serviceGid);
    std::string s = "\"" + path + "\" (mode " + mode + ") ";
    s += who.empty() ? std::string("can be changed by others") : who;
    s += "; kv52d runs as the group " + own + ": allow only its owner (chmod 600), or its owner "
         "and the group " + own + " (chgrp " + own + ", chmod 640)";
    return s;
}

ConfigResult ParseConfig(std::string_view text, const FileCheck& files) {
    ConfigResult result;
    // The reader writes directly into result.errors, so the list is complete whenever the function
    // returns.
    Reader r(result.errors);
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // Broken syntax is the one mistake that ends the reading at once: without a table there is
        // nothing to check further.
        r.error(static_cast<int>(e.source().begin.line), "", std::string(e.description()));
        return result;
    }
    Config c;
    r.onlyKeys(root, "",
               {"name", "mqtt", "prometheus", "modbus_tcp", "web", "writes", "poll", "line"});
    if (auto v = r.str(root, "", "name")) {
        if (!IsTopicLevel(*v))
            r.error(LineOf(*root.get("name")), "name",
                    "\"" + *v + "\" cannot be a topic level: not empty, no /, + or #");
        else
            c.name = *v;
    }
    // The order in which the sections are read is fixed here, whatever their order in the file, so
    // the checks between them do not depend on how the user arranged it.
    if (const auto* t = SubTable(r, root, "poll")) ReadPoll(r, *t, c);
    if (const auto* t = SubTable(r, root, "mqtt")) ReadMqtt(r, *t, c, files);
    if (const auto* t = SubTable(r, root, "prometheus")) {
        r.onlyKeys(*t, "prometheus", {"listen"});
        PrometheusConfig p;
        if (auto a = r.listen(*t, "prometheus")) p.listen = *a;
        c.prometheus = p;
    }
    if (const auto* t = SubTable(r, root, "modbus_tcp")) ReadModbusTcp(r, *t, c);
    if (const auto* t = SubTable(r, root, "web")) ReadWeb(r, *t, c, files);
    if (const auto* t = SubTable(r, root, "writes")) {
        ReadWrites(r, *t, c);
        if (c.modbusTcp && c.modbusTcp->allowWrites)
            r.error(LineOf(*root.get("modbus_tcp")->as_table()->get("allow_writes")),
                    "modbus_tcp.allow_writes",
                    "[writes] says what may be written through every door: leave allow_writes "
                    "out");
    } else if (c.modbusTcp && c.modbusTcp->allowWrites) {
        // The configuration of before [writes]: every channel value, as it was.
        c.writes.allow = DoorWritableNames();
        c.writes.fromAllowWrites = true;
    }
    // Done after the top-level name is settled, as the prefix is built from it: name = "boiler"
    // gives "kv52/boiler". The name is a single topic level by then, so the result is a valid
    // topic.
    if (c.mqtt && c.mqtt->prefix.empty()) c.mqtt->prefix = "kv52/" + c.name;

    const toml::node* lines = root.get("line");
    if (!lines) {
        r.error(0, "line", "there is no [[line]]: kv52d needs at least one line to own");
    } else if (const auto* arr = lines->as_array(); !arr || !arr->is_array_of_tables()) {
        r.error(LineOf(*lines), "line", "must be [[line]] sections");
    } else {
        for (std::size_t i = 0; i < arr->size(); ++i) {
            LineConfig l;
            l.line = LineOf((*arr)[i]);
            // Comes after [writes] is settled, either by ReadWrites or from allow_writes, because
            // each module's own list may only narrow it.
            ReadLine(r, *(*arr)[i].as_table(), "line[" + std::to_string(i + 1) + "]", l, c);
            c.lines.push_back(std::move(l));
        }
    }
    CheckWhole(r, c);
    std::vector<Listener> listeners;
    if (c.prometheus) listeners.push_back({"prometheus", c.prometheus->listen, ""});
    if (c.modbusTcp) listeners.push_back({"modbus_tcp", c.modbusTcp->listen, ""});
    // Only the web console names a section to share with, so it may have the same address as
    // prometheus, but not that of modbus_tcp.
    if (c.web) listeners.push_back({"web", c.web->listen, "prometheus"});
    CheckListeners(r, root, listeners);
    // A caller gets either a config or errors, never a config that was only partly accepted.
    if (result.errors.empty()) result.config = std::move(c);
    return result;
}

ConfigResult LoadConfig(const std::string& path, const FileCheck& files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ConfigResult r;
        r.errors.push_back({0, "", "cannot read the file"});
        return r;
    }
    std::ostringstream s;
    s << in.rdbuf();
    return ParseConfig(s.str(), files);
}

}  // namespace kv52::daemon
