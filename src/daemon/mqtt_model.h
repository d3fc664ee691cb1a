// What kv52d publishes over MQTT, without the network: the topics and payloads a module's
// state gives, Home Assistant's discovery configs, and an outbox that keeps only the latest
// payload per topic until it can be sent (every message is retained, QoS 1).
//
//   <prefix>/status                 online; the broker says offline (the last will)
//   <prefix>/<module>/state         JSON: temperatures, enabled, module_temperature, id,
//                                   station, time; at every poll
//   <prefix>/<module>/ch<N>         the channel's degrees or null; on change and on refresh
//   <prefix>/<module>/availability  online / offline
//   <discovery>/sensor/<node>/<module>_ch<N>/config   one sensor per enabled channel
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/config.h"
#include "daemon/line_owner.h"

namespace kv52::daemon {

struct Publication {
    std::string topic;
    std::string payload;  // empty: clears the retained message
    bool operator==(const Publication&) const = default;
};

// The module's state as JSON; `wallMs` is the time of the poll (Unix milliseconds).
std::string StateJson(const ModuleState& m, std::int64_t wallMs);
// "24.8", "-0.5", "null" (a sensor error, a channel off, nothing read yet).
std::string ChannelPayload(const ModuleState& m, int channel);
// Characters of a discovery node or object id: [A-Za-z0-9_-]; others as _xx (hex of the byte),
// so different names never give the same id.
std::string IdPart(const std::string& name);

class MqttModel {
  public:
    MqttModel(std::string instance, MqttConfig mqtt);

    const std::string& statusTopic() const { return m_status; }
    std::string moduleTopic(const std::string& module) const { return m_prefix + "/" + module; }
    std::string discoveryTopic(const std::string& module, int channel) const;
    std::string discoveryConfig(const std::string& module, int channel) const;

    // A module's new state, from its line; `wallMs` the time of the poll.
    void update(const ModuleState& m, std::int64_t wallMs);
    // Every topic is sent again (after a (re)connect).
    void markAllPending();
    // The channel topics are sent again (the periodic refresh).
    void markChannelsPending();
    // Clears every retained topic of modules no longer configured (removed or renamed). The
    // line that polled it may still report it once before it takes its new modules: such a
    // report is dropped, so the clearing is what the broker keeps.
    void retire(const std::string& module);
    // A module of that name is configured again.
    void revive(const std::string& module) { m_retired.erase(module); }
    // The latest payload of every topic that changed since the last call, in topic order.
    std::vector<Publication> takePending();
    std::size_t topicCount() const { return m_current.size(); }

  private:
    void put(const std::string& topic, const std::string& payload, bool always);

    std::string m_instance;
    MqttConfig m_mqtt;
    std::string m_prefix;
    std::string m_status;
    std::map<std::string, std::string> m_current;
    std::set<std::string> m_pending;
    std::set<std::string> m_channelTopics;
    std::set<std::string> m_retired;
};

}  // namespace kv52::daemon
