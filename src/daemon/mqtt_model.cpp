/*
 * Renders module states as MQTT topics and payloads and holds them in an outbox until they are
 * taken. update() builds the texts and hands them to put(), which stores the last payload per
 * topic in m_current and marks the topic in m_pending; takePending() drains those marks. tick()
 * sets the clock that putChannel() stamps on channels, so it has to run before update() for the
 * stamps to be right, and it resends channels that were silent too long. retire() replaces a
 * module's payloads with empty ones and blocks its updates until revive(). Nothing here locks, so
 * calls must come one at a time.
 */
#include "daemon/mqtt_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "module/catalog.h"
#include "platform/time_text.h"

namespace kv52::daemon {

namespace {

// 248 gives "24.8" and -5 gives "-0.5"; even the lowest 32-bit int needs 12 characters and the
// terminator, which fits the buffer.
std::string Tenths(int tenths) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", tenths / 10.0);
    return buf;
}

}  // namespace

// The dereference of temps rests on StatusOf answering Value only when there are temperatures, so
// the status check has to come first.
std::string ChannelPayload(const ModuleState& m, int channel) {
    if (StatusOf(m, channel) != ChannelStatus::Value) return "null";
    return Tenths((*m.temps)[static_cast<std::size_t>(channel)]);
}

std::string StateJson(const ModuleState& m, std::int64_t wallMs) {
    // Built as text so every temperature has exactly one decimal.
    std::string s = "{\"temperatures\":[";
    for (int ch = 0; ch < regs::kChannels; ++ch) s += (ch ? "," : "") + ChannelPayload(m, ch);
    s += "],\"enabled\":";
    if (m.enabled) {
        s += "[";
        // The std::string around the comma is needed: both operands would otherwise be char
        // pointers, which cannot be added.
        for (int ch = 0; ch < regs::kChannels; ++ch)
            s += std::string(ch ? "," : "") +
                 ((*m.enabled)[static_cast<std::size_t>(ch)] ? "true" : "false");
        s += "]";
    } else {
        s += "null";
    }
    s += ",\"names\":[";
    for (int ch = 0; ch < regs::kChannels; ++ch) {
        // channelName counts channels from 1, the loop from 0.
        const std::string name = m.config.channelName(ch + 1);
        // dump() adds the quotes and escapes the name, so a quote or backslash in it cannot break
        // the JSON. It throws on text that is not UTF-8.
        s += (ch ? "," : "") + (name.empty() ? std::string("null") : nlohmann::json(name).dump());
    }
    s += "]";
    // A block still held from an earlier poll is not shown while the module is unavailable; its
    // temperature and id become null instead.
    const bool block = m.available && m.block;
    s += ",\"module_temperature\":";
    s += block && m.block->moduleTemp != regs::kSensorError ? Tenths(m.block->moduleTemp) : "null";
    s += ",\"id\":" + (block ? std::to_string(m.block->randomId) : std::string("null"));
    s += ",\"station\":" + std::to_string(m.config.station);
    s += ",\"time\":\"" + IsoTimeUtc(wallMs) + "\"}";
    return s;
}

// The underscore is escaped too, since it starts an escape: "a_b" becomes "a_5fb" and "a b"
// becomes "a_20b". The unsigned char keeps bytes above 127 valid for isalnum and as an index into
// kHex.
std::string IdPart(const std::string& name) {
    static const char* const kHex = "0123456789abcdef";
    std::string s;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-') {
            s += static_cast<char>(c);
        } else {
            s += '_';
            s += kHex[c >> 4];
            s += kHex[c & 15];
        }
    }
    return s;
}

// m_status is built from the member m_prefix, so m_prefix must stay declared before it in the
// class.
Topics::Topics(const std::string& instance, const MqttConfig& mqtt)
    : m_prefix(mqtt.prefix),
      m_status(m_prefix + "/status"),
      m_discoveryPrefix(mqtt.discoveryPrefix),
      m_discovery(mqtt.discoveryPrefix + "/sensor/kv52d_" + IdPart(instance) + "/"),
      m_node("kv52d_" + IdPart(instance)) {}

std::string Topics::channel(const std::string& module, int channel) const {
    return this->module(module) + "/ch" + std::to_string(channel + 1);
}

std::string Topics::channelConfig(const std::string& module, int channel) const {
    return m_discovery + IdPart(module) + "_ch" + std::to_string(channel + 1) + "/config";
}

std::string Topics::moduleTemperatureConfig(const std::string& module) const {
    return m_discovery + IdPart(module) + "_module_temperature/config";
}

std::string Topics::device(const std::string& module) const {
    return m_node + "_" + IdPart(module);
}

// The reverse of parseCommand: module "m1", channel 0 and "offset" give
// <prefix>/m1/ch1/offset/set. Module and value go in unescaped, so a slash in either would change
// the level count and the topic would no longer parse.
std::string Topics::command(const std::string& module, int channel,
                            std::string_view value) const {
    return this->channel(module, channel) + "/" + std::string(value) + "/set";
}

// Checks the shape of the topic only, not whether the module or the value exists. After the
// prefix, "m1/ch3/offset/set" splits into four levels and gives module "m1", channel 2, value
// "offset". The prefix is compared as a whole and may hold slashes itself.
std::optional<Topics::Command> Topics::parseCommand(std::string_view topic) const {
    const std::string head = m_prefix + "/";
    if (topic.substr(0, head.size()) != head) return std::nullopt;
    topic.remove_prefix(head.size());
    std::vector<std::string_view> levels;
    for (std::size_t at = 0;;) {
        const std::size_t slash = topic.find('/', at);
        // With no further slash the count is npos, which takes the rest. A trailing slash leaves
        // an empty last level, so it is counted and the topic refused.
        levels.push_back(topic.substr(at, slash == std::string_view::npos ? slash : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (levels.size() != 4 || levels[3] != "set" || levels[0].empty() || levels[2].empty())
        return std::nullopt;
    const std::string_view ch = levels[1];
    // One or two digits only, so n stays below 100 and ch[2] exists. A leading zero is refused,
    // which leaves one spelling per channel: "ch1", not "ch01".
    if (ch.size() < 3 || ch.size() > 4 || ch.substr(0, 2) != "ch" || ch[2] == '0') return std::nullopt;
    int n = 0;
    for (char c : ch.substr(2)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > regs::kChannels) return std::nullopt;
    return Command{std::string(levels[0]), n - 1, std::string(levels[2])};
}

std::string Topics::valueConfig(std::string_view component, const std::string& module,
                                int channel, std::string_view value) const {
    return m_discoveryPrefix + "/" + std::string(component) + "/" + m_node + "/" + IdPart(module) +
           "_ch" + std::to_string(channel + 1) + "_" + std::string(value) + "/config";
}

// m_topics is built from the members, not from the parameters, which have been moved from by then;
// m_instance and m_mqtt must stay declared before it.
MqttModel::MqttModel(std::string instance, MqttConfig mqtt)
    : m_instance(std::move(instance)), m_mqtt(std::move(mqtt)), m_topics(m_instance, m_mqtt) {}

namespace {

// What every entity of a module shares: its device, the availability of kv52d and of the
// module, the temperature's kind and unit, and where the configuration comes from.
nlohmann::json Entity(const Topics& topics, const std::string& module) {
    using nlohmann::json;
    const std::string device = topics.device(module);
    json j;
    j["device_class"] = "temperature";
    j["unit_of_measurement"] = "°C";
    j["state_class"] = "measurement";
    // The module reads in tenths of a degree.
    j["suggested_display_precision"] = 1;
    // With "all", an entity counts as available only while both topics below say online: the
    // daemon's status and the module's own.
    j["availability_mode"] = "all";
    j["availability"] = json::array(
        {{{"topic", topics.status()}}, {{"topic", topics.availability(module)}}});
    j["payload_available"] = "online";
    j["payload_not_available"] = "offline";
    // The identifier is the escaped id and the name is the module's name as configured, so a name
    // with blanks still reads well.
    j["device"] = {{"identifiers", json::array({device})},
                   {"name", module},
                   {"manufacturer", "KV52"},
                   {"model", "KV52 32-channel temperature module"}};
    j["origin"] = {{"name", "kv52d"}, {"sw_version", KV52_VERSION}, {"support_url", KV52_SUPPORT_URL}};
    return j;
}

}  // namespace

std::string MqttModel::discoveryConfig(const ModuleState& m, int channel) const {
    const std::string& module = m.config.name;
    const std::string ch = std::to_string(channel + 1);
    nlohmann::json j = Entity(m_topics, module);
    const std::string name = m.config.channelName(channel + 1);
    j["name"] = name.empty() ? "CH" + ch : name;
    // From the instance, the module's name and the channel; never the module's random ID,
    // which changes at every power-up, nor the channel's name, which people change.
    j["unique_id"] = m_topics.device(module) + "_ch" + ch;
    // The payload there is a bare number or null, both valid JSON, which is why the template can
    // use value_json.
    j["state_topic"] = m_topics.channel(module, channel);
    // A rendered None is Home Assistant's unknown.
    j["value_template"] = "{{ None if value_json is none else value_json }}";
    return j.dump();
}

std::string MqttModel::moduleTemperatureConfig(const ModuleState& m) const {
    const std::string& module = m.config.name;
    nlohmann::json j = Entity(m_topics, module);
    j["name"] = "Module temperature";
    j["unique_id"] = m_topics.device(module) + "_module_temperature";
    // This sensor has no topic of its own; it picks its value out of the state JSON that goes out
    // with every update.
    j["state_topic"] = m_topics.state(module);
    j["value_template"] =
        "{{ None if value_json.module_temperature is none else value_json.module_temperature }}";
    j["entity_category"] = "diagnostic";
    return j.dump();
}

namespace {

// The entities that write a value: which component of Home Assistant, for which value.
struct WriteEntity {
    std::string_view component;
    std::string_view value;
};
// The values must match the names given to setWritable and the branches in writeConfig, where
// anything but "enable" and "type" is handled as the offset.
constexpr WriteEntity kWriteEntities[] = {
    {"switch", "enable"}, {"select", "type"}, {"number", "offset"}};

}  // namespace

std::string MqttModel::writeConfig(const ModuleState& m, int channel,
                                   std::string_view value) const {
    const std::string& module = m.config.name;
    const std::string ch = std::to_string(channel + 1);
    nlohmann::json j = Entity(m_topics, module);
    // Entity() describes a sensor; these keys do not fit a switch or a select. The offset gets its
    // unit back below.
    for (const char* k : {"device_class", "unit_of_measurement", "state_class",
                          "suggested_display_precision"})
        j.erase(k);
    const std::string name = m.config.channelName(channel + 1);
    const std::string label = name.empty() ? "CH" + ch : name;
    j["unique_id"] = m_topics.device(module) + "_ch" + ch + "_" + std::string(value);
    j["command_topic"] = m_topics.command(module, channel, value);
    j["entity_category"] = "config";
    j["qos"] = m_mqtt.qos;
    if (value == "enable") {
        j["name"] = label + " enabled";
        // The state's enables: what the module holds, read back after each write.
        j["state_topic"] = m_topics.state(module);
        // The index counts from 0 like the JSON array: channel 2 reads enabled[2], which is ch3.
        // While the enables are unknown the switch shows off.
        j["value_template"] = "{{ 'on' if value_json.enabled is not none and value_json.enabled[" +
                              std::to_string(channel) + "] else 'off' }}";
        j["payload_on"] = "on";
        j["payload_off"] = "off";
        j["state_on"] = "on";
        j["state_off"] = "off";
    } else if (value == "type") {
        j["name"] = label + " sensor type";
        nlohmann::json options = nlohmann::json::array();
        for (std::string_view e : catalog::kTypeEntries) options.push_back(std::string(e));
        j["options"] = options;
        // No state topic is given for the type, so Home Assistant shows the option it last sent.
        j["optimistic"] = true;
    } else {
        const catalog::Range r = catalog::Get(catalog::Id::Offset).range;
        j["name"] = label + " offset";
        // The range is in raw steps, and the cast makes the division a floating one: at a scale of
        // 10, a raw limit of 55 becomes 5.5 and the step 0.1.
        j["min"] = static_cast<double>(r.lo) / r.scale;
        j["max"] = static_cast<double>(r.hi) / r.scale;
        j["step"] = 1.0 / r.scale;
        j["mode"] = "box";
        j["unit_of_measurement"] = "°C";
        j["optimistic"] = true;
    }
    return j.dump();
}

// Replaces the module's whole list and publishes nothing itself; update() compares the list with
// what is out. An empty list has the same effect there as none.
void MqttModel::setWritable(const std::string& module, std::vector<std::string> values) {
    m_writable[module] = std::move(values);
}

// The outbox holds topics, not messages: "24.8" and then "25.1" put before the next takePending()
// send only "25.1". An unchanged payload is dropped unless `always` is set.
void MqttModel::put(const std::string& topic, const std::string& payload, bool always) {
    auto it = m_current.find(topic);
    if (it != m_current.end() && it->second == payload && !always) return;
    m_current[topic] = payload;
    m_pending.insert(topic);
}

// The caller fills latest and latestTenths first. What is recorded here is the base for the next
// deadband check and for the interval in tick().
void MqttModel::putChannel(const std::string& topic, Channel& c, bool always) {
    put(topic, c.latest, always);
    c.sentTenths = c.latestTenths;
    c.known = true;
    c.sentMs = m_nowMs;
}

void MqttModel::update(const ModuleState& m, std::int64_t wallMs) {
    const std::string& name = m.config.name;
    // Nothing before the module's first poll: its availability is that poll's verdict, never
    // an `offline` of a module not yet asked.
    if (m_retired.count(name) || !m.asked) return;
    put(m_topics.availability(name), m.available ? "online" : "offline", false);
    // The discovery configs below wait for this as well, while the availability is already queued.
    if (!m.temps) return;  // nothing to show before the first read of the temperatures
    put(m_topics.state(name), StateJson(m, wallMs), true);
    // In tenths, as the module reads: 0.2 is 2 tenths, never 1.9999.
    const double band = m_mqtt.deadband * 10 + 1e-6;
    for (int ch = 0; ch < regs::kChannels; ++ch) {
        const std::string t = m_topics.channel(name, ch);
        // The first access creates the entry with known false, so a channel's first reading goes
        // out whatever it is, also after a retire and revive.
        Channel& c = m_channels[t];
        c.latest = ChannelPayload(m, ch);
        c.latestTenths.reset();
        if (StatusOf(m, ch) == ChannelStatus::Value)
            c.latestTenths = (*m.temps)[static_cast<std::size_t>(ch)];
        // The comparison is with the value sent last, not polled last, so a slow drift adds up
        // until it passes the band. The has_value test comes first and makes the dereference of
        // sentTenths valid.
        const auto& now = c.latestTenths;
        // A value that comes or goes (an error, a channel off or on) goes out at once.
        const bool moved = !c.known || now.has_value() != c.sentTenths.has_value() ||
                           (now && std::abs(*now - *c.sentTenths) > band);
        if (moved) putChannel(t, c, false);
    }
    if (m_mqtt.discovery) {
        m_retainedAlways.insert(m_topics.moduleTemperatureConfig(name));
        put(m_topics.moduleTemperatureConfig(name), moduleTemperatureConfig(m), false);
    }
    // While the enables are unknown, the sensors already announced are left as they are.
    if (m_mqtt.discovery && m.enabled) {
        for (int ch = 0; ch < regs::kChannels; ++ch) {
            const bool on = (*m.enabled)[static_cast<std::size_t>(ch)];
            const std::string t = m_topics.channelConfig(name, ch);
            m_retainedAlways.insert(t);
            // The empty payload removes the sensor of a channel that is off. It is queued on the
            // first update too, which clears a config the broker kept from an earlier run.
            put(t, on ? discoveryConfig(m, ch) : "", false);
        }
    }
    if (m_mqtt.discovery) {
        // The entities that write, for the values the policy allows; removed once it does not.
        const auto w = m_writable.find(name);
        for (const WriteEntity& e : kWriteEntities) {
            const bool allowed = w != m_writable.end() &&
                                 std::find(w->second.begin(), w->second.end(), e.value) !=
                                     w->second.end();
            for (int ch = 0; ch < regs::kChannels; ++ch) {
                const std::string t = m_topics.valueConfig(e.component, name, ch, e.value);
                if (allowed) {
                    m_retainedAlways.insert(t);
                    put(t, writeConfig(m, ch, e.value), false);
                } else if (const auto it = m_current.find(t);
                           it != m_current.end() && !it->second.empty()) {
                    // Only a config that was put out before is cleared; without that test the
                    // first update would queue an empty message for entities never announced.
                    put(t, "", false);
                }
            }
        }
    }
}

void MqttModel::tick(std::uint64_t nowMs) {
    m_nowMs = nowMs;
    // The clock is set above even when resending is turned off, since putChannel() still stamps
    // it.
    if (m_mqtt.maxInterval <= 0) return;
    const auto interval = static_cast<std::uint64_t>(m_mqtt.maxInterval * 1000);
    for (auto& [topic, c] : m_channels) {
        // The time must not run backwards: the unsigned difference would wrap to a huge number and
        // resend the channel early.
        if (!c.known || nowMs - c.sentMs < interval) continue;
        // The latest reading, inside the deadband or not; it is the one compared from now on.
        putChannel(topic, c, true);
    }
}

// Empty payloads are marked as well, so a clearing that was lost with the connection is repeated.
void MqttModel::markAllPending() {
    for (const auto& [topic, payload] : m_current) m_pending.insert(topic);
}

void MqttModel::retire(const std::string& module) {
    m_retired.insert(module);
    // Cleared once; the empty payloads stay known so they are not sent again and again.
    put(m_topics.state(module), "", true);
    put(m_topics.availability(module), "", true);
    for (int ch = 0; ch < regs::kChannels; ++ch) {
        put(m_topics.channel(module, ch), "", true);
        // Without this, tick() would go on resending the last reading and undo the clearing.
        m_channels.erase(m_topics.channel(module, ch));
        if (m_mqtt.discovery) put(m_topics.channelConfig(module, ch), "", true);
    }
    if (m_mqtt.discovery) put(m_topics.moduleTemperatureConfig(module), "", true);
    // The entities that write, where they were published.
    for (const WriteEntity& e : kWriteEntities)
        for (int ch = 0; ch < regs::kChannels; ++ch) {
            const std::string t = m_topics.valueConfig(e.component, module, ch, e.value);
            if (const auto it = m_current.find(t); it != m_current.end() && !it->second.empty())
                put(t, "", true);
        }
}

std::vector<Publication> MqttModel::takePending() {
    std::vector<Publication> out;
    for (const std::string& t : m_pending) {
        // put() stores the payload before it marks the topic, and m_current is not erased from, so
        // the lookup finds an entry.
        const std::string& payload = m_current[t];
        // An empty payload clears the retained message, so it is retained itself.
        const bool retain = m_mqtt.retain || payload.empty() || m_retainedAlways.count(t) > 0;
        out.push_back({t, payload, retain});
    }
    // From here the outbox counts these as sent; a caller that could not deliver them needs
    // markAllPending() to get them again.
    m_pending.clear();
    return out;
}

}  // namespace kv52::daemon
