// What kv52d publishes over MQTT, without the network: the topics and payloads a module's
// state gives, Home Assistant's discovery configs, and an outbox that keeps only the latest
// payload per topic until it can be sent (QoS and retain as [mqtt] says: QoS 1, retained by
// default).
//
//   <prefix>/status                 online; the broker says offline (the last will)
//   <prefix>/<module>/state         JSON: temperatures, enabled, names, module_temperature, id,
//                                   station, time; at every poll
//   <prefix>/<module>/ch<N>         the channel's degrees or null; when it moved by more than
//                                   the deadband, and at the longest interval
//   <prefix>/<module>/availability  online / offline
//   <discovery>/sensor/<node>/<module>_ch<N>/config   one sensor per enabled channel
//   <discovery>/sensor/<node>/<module>_module_temperature/config   the module's own sensor
//   <prefix>/<module>/ch<N>/<value>/set   a command: the value to write (subscribed)
//   <prefix>/<module>/result        JSON: each command's result (not retained)
//   <discovery>/switch/<node>/<module>_ch<N>_enable/config   per channel, when enable may be
//   <discovery>/select/<node>/<module>_ch<N>_type/config     written; type; offset (number)
//   <discovery>/number/<node>/<module>_ch<N>_offset/config
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.h"
#include "daemon/line_owner.h"

namespace kv52::daemon {

struct Publication {
    std::string topic;
    std::string payload;  // empty: clears the retained message
    bool retain = true;
    bool operator==(const Publication&) const = default;
};

// The module's state as JSON; `wallMs` is the time of the poll (Unix milliseconds).
std::string StateJson(const ModuleState& m, std::int64_t wallMs);
// "24.8", "-0.5", "null" (a sensor error, a channel off, nothing read yet).
std::string ChannelPayload(const ModuleState& m, int channel);
// Characters of a discovery node or object id: [A-Za-z0-9_-]; others as _xx (hex of the byte),
// so different names never give the same id.
std::string IdPart(const std::string& name);

// Every topic kv52d publishes, named here only. Channels count from 0.
class Topics {
  public:
    Topics(const std::string& instance, const MqttConfig& mqtt);
    const std::string& status() const { return m_status; }
    std::string module(const std::string& module) const { return m_prefix + "/" + module; }
    std::string state(const std::string& module) const { return this->module(module) + "/state"; }
    std::string availability(const std::string& module) const {
        return this->module(module) + "/availability";
    }
    std::string channel(const std::string& module, int channel) const;
    std::string channelConfig(const std::string& module, int channel) const;
    std::string moduleTemperatureConfig(const std::string& module) const;
    // Home Assistant's id of the module's device; its entities' ids begin with it.
    std::string device(const std::string& module) const;

    // Commands: where one for a value of a channel arrives, the filter kv52d subscribes to,
    // and where their results go.
    std::string command(const std::string& module, int channel, std::string_view value) const;
    std::string commandFilter() const { return m_prefix + "/+/+/+/set"; }
    std::string result(const std::string& module) const { return this->module(module) + "/result"; }
    struct Command {
        std::string module;
        int channel = 0;    // from 0
        std::string value;  // the catalog's name: "offset"
        std::string key() const { return "ch" + std::to_string(channel + 1) + "." + value; }
    };
    // What a command topic names; nullopt for any other topic (another level count, no "ch"
    // with 1 to 32).
    std::optional<Command> parseCommand(std::string_view topic) const;
    // Home Assistant's configuration of the entity that writes `value` of a channel:
    // component "switch", "select" or "number".
    std::string valueConfig(std::string_view component, const std::string& module, int channel,
                            std::string_view value) const;

  private:
    std::string m_prefix;
    std::string m_status;
    std::string m_discoveryPrefix;
    std::string m_discovery;  // <discovery prefix>/sensor/kv52d_<instance>/
    std::string m_node;       // kv52d_<instance>
};

class MqttModel {
  public:
    MqttModel(std::string instance, MqttConfig mqtt);

    const Topics& topics() const { return m_topics; }
    const std::string& statusTopic() const { return m_topics.status(); }
    std::string discoveryConfig(const ModuleState& m, int channel) const;
    std::string moduleTemperatureConfig(const ModuleState& m) const;
    // The entity of Home Assistant writing a channel's enable (switch), type (select) or
    // offset (number).
    std::string writeConfig(const ModuleState& m, int channel, std::string_view value) const;

    // The values each module may be written (the write policy): Home Assistant gets entities
    // for enable, type and offset among them; those no longer allowed are removed at the
    // module's next state.
    void setWritable(const std::string& module, std::vector<std::string> values);

    // A module's new state, from its line; `wallMs` the time of the poll.
    void update(const ModuleState& m, std::int64_t wallMs);
    // The monotonic time in milliseconds, at least every second: a channel topic not sent for
    // max_interval is sent again (with its latest reading). The first call sets the clock.
    void tick(std::uint64_t nowMs);
    // Every topic is sent again (after a (re)connect).
    void markAllPending();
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
    struct Channel {
        std::string latest;               // the payload of the last poll
        std::optional<int> latestTenths;  // its value; nullopt: null
        std::optional<int> sentTenths;    // the value put out last
        bool known = false;              // put out at least once
        std::uint64_t sentMs = 0;        // when
    };
    void put(const std::string& topic, const std::string& payload, bool always);
    void putChannel(const std::string& topic, Channel& c, bool always);

    std::string m_instance;
    MqttConfig m_mqtt;
    Topics m_topics;
    std::uint64_t m_nowMs = 0;
    std::map<std::string, std::string> m_current;
    std::set<std::string> m_pending;
    std::set<std::string> m_retainedAlways;  // discovery configs: Home Assistant reads them at
                                             // its start
    std::map<std::string, Channel> m_channels;
    std::set<std::string> m_retired;
    std::map<std::string, std::vector<std::string>> m_writable;
};

}  // namespace kv52::daemon
