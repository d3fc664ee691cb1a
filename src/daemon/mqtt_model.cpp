#include "daemon/mqtt_model.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/time_text.h"

namespace kv52::daemon {

namespace {

std::string Tenths(int tenths) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f", tenths / 10.0);
    return buf;
}

}  // namespace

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
        for (int ch = 0; ch < regs::kChannels; ++ch)
            s += std::string(ch ? "," : "") +
                 ((*m.enabled)[static_cast<std::size_t>(ch)] ? "true" : "false");
        s += "]";
    } else {
        s += "null";
    }
    const bool block = m.available && m.block;
    s += ",\"module_temperature\":";
    s += block && m.block->moduleTemp != regs::kSensorError ? Tenths(m.block->moduleTemp) : "null";
    s += ",\"id\":" + (block ? std::to_string(m.block->randomId) : std::string("null"));
    s += ",\"station\":" + std::to_string(m.config.station);
    s += ",\"time\":\"" + IsoTimeUtc(wallMs) + "\"}";
    return s;
}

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

MqttModel::MqttModel(std::string instance, MqttConfig mqtt)
    : m_instance(std::move(instance)),
      m_mqtt(std::move(mqtt)),
      m_prefix(m_mqtt.prefix),
      m_status(m_prefix + "/status") {}

std::string MqttModel::discoveryTopic(const std::string& module, int channel) const {
    return m_mqtt.discoveryPrefix + "/sensor/kv52d_" + IdPart(m_instance) + "/" + IdPart(module) +
           "_ch" + std::to_string(channel + 1) + "/config";
}

std::string MqttModel::discoveryConfig(const std::string& module, int channel) const {
    using nlohmann::json;
    const std::string ch = std::to_string(channel + 1);
    const std::string device = "kv52d_" + IdPart(m_instance) + "_" + IdPart(module);
    json j;
    j["name"] = "CH" + ch;
    // From the instance, the module's name and the channel; never the module's random ID,
    // which changes at every power-up.
    j["unique_id"] = device + "_ch" + ch;
    j["state_topic"] = moduleTopic(module) + "/ch" + ch;
    j["device_class"] = "temperature";
    j["unit_of_measurement"] = "°C";
    j["state_class"] = "measurement";
    // A rendered None is Home Assistant's unknown.
    j["value_template"] = "{{ None if value_json is none else value_json }}";
    j["availability_mode"] = "all";
    j["availability"] =
        json::array({{{"topic", m_status}}, {{"topic", moduleTopic(module) + "/availability"}}});
    j["payload_available"] = "online";
    j["payload_not_available"] = "offline";
    j["device"] = {{"identifiers", json::array({device})},
                   {"name", module},
                   {"manufacturer", "KV52"},
                   {"model", "KV52 32-channel temperature module"}};
    return j.dump();
}

void MqttModel::put(const std::string& topic, const std::string& payload, bool always) {
    auto it = m_current.find(topic);
    if (it != m_current.end() && it->second == payload && !always) return;
    m_current[topic] = payload;
    m_pending.insert(topic);
}

void MqttModel::update(const ModuleState& m, std::int64_t wallMs) {
    if (m_retired.count(m.config.name)) return;
    const std::string base = moduleTopic(m.config.name);
    put(base + "/availability", m.available ? "online" : "offline", false);
    if (!m.temps) return;  // nothing to show before the first read of the temperatures
    put(base + "/state", StateJson(m, wallMs), true);
    for (int ch = 0; ch < regs::kChannels; ++ch) {
        const std::string t = base + "/ch" + std::to_string(ch + 1);
        m_channelTopics.insert(t);
        put(t, ChannelPayload(m, ch), false);
    }
    if (m_mqtt.discovery && m.enabled) {
        for (int ch = 0; ch < regs::kChannels; ++ch) {
            const bool on = (*m.enabled)[static_cast<std::size_t>(ch)];
            put(discoveryTopic(m.config.name, ch), on ? discoveryConfig(m.config.name, ch) : "",
                false);
        }
    }
}

void MqttModel::markAllPending() {
    for (const auto& [topic, payload] : m_current) m_pending.insert(topic);
}

void MqttModel::markChannelsPending() {
    for (const std::string& t : m_channelTopics) m_pending.insert(t);
}

void MqttModel::retire(const std::string& module) {
    m_retired.insert(module);
    const std::string base = moduleTopic(module);
    // Cleared once; the empty payloads stay known so they are not sent again and again.
    put(base + "/state", "", true);
    put(base + "/availability", "", true);
    for (int ch = 0; ch < regs::kChannels; ++ch) {
        put(base + "/ch" + std::to_string(ch + 1), "", true);
        m_channelTopics.erase(base + "/ch" + std::to_string(ch + 1));
        if (m_mqtt.discovery) put(discoveryTopic(module, ch), "", true);
    }
}

std::vector<Publication> MqttModel::takePending() {
    std::vector<Publication> out;
    for (const std::string& t : m_pending) out.push_back({t, m_current[t]});
    m_pending.clear();
    return out;
}

}  // namespace kv52::daemon
