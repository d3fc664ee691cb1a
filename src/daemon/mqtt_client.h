// kv52d's MQTT connection (libmosquitto), on a thread of its own: connects with the status
// topic's `offline` as its last will, says `online`, sends what the model has pending (with
// [mqtt]'s QoS and retain), keeps the model's clock for the channel topics' longest interval,
// and reconnects with back-off and jitter when the broker goes away; meanwhile the model keeps
// only the latest payload per topic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/mqtt_model.h"
#include "daemon/write_path.h"
#include "platform/seams.h"

struct mosquitto;

namespace kv52::daemon {

class MqttClient {
  public:
    // `ticks` times the reconnects, the channel topics' longest interval and the wait for the
    // last word at stop.
    MqttClient(std::string instance, MqttConfig config, ITickCounter& ticks);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Sets up the client (TLS, credentials) and starts its thread; the empty text, else why
    // it cannot.
    std::string start();
    // Says offline on the status topic, waits (a little) for the broker to take it, and ends.
    void stop();

    // Thread-safe, from the lines.
    void update(const ModuleState& m);
    void retire(const std::string& module);
    void revive(const std::string& module);
    // Commands (`<prefix>/<module>/ch<N>/<value>/set`) go to `writes` (who: "mqtt"), their
    // results to `<prefix>/<module>/result`; without it kv52d subscribes to none. Before start.
    void setWritePath(WritePath* writes) { m_writes = writes; }
    // The values a module may be written: its entities in Home Assistant. Thread-safe.
    void setWritable(const std::string& module, std::vector<std::string> values);
    // Connected to the broker and accepted by it (for /healthz and the metrics).
    bool connected() const { return m_connected; }
    // What kv52d handed to libmosquitto and what it confirmed sent (acknowledged at QoS 1 and
    // 2), and when the last confirmation came (wall ms, 0 before the first): the messages
    // waiting are handed - confirmed. Thread-safe.
    struct Figures {
        std::uint64_t handed = 0;
        std::uint64_t confirmed = 0;
        std::int64_t lastPublishMs = 0;
    };
    Figures figures() const { return {m_handed, m_confirmed, m_lastPublishMs}; }

  private:
    void loop();
    void onConnect(int rc);
    void onDisconnect(int rc);
    void sendPending();
    void onMessage(const std::string& topic, std::string_view payload);

    std::string m_instance;
    MqttConfig m_config;
    ITickCounter& m_ticks;
    ElapsedMs m_elapsed;  // the model's clock; the client's thread only, after the start
    mosquitto* m_mosq = nullptr;
    std::mutex m_mutex;  // guards the model
    MqttModel m_model;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_offlineMid{-1};
    std::atomic<bool> m_offlineSent{false};
    std::atomic<std::uint64_t> m_handed{0};
    std::atomic<std::uint64_t> m_confirmed{0};
    std::atomic<std::int64_t> m_lastPublishMs{0};
    // Hands a message to libmosquitto and counts it; its result.
    int publish(int* mid, const std::string& topic, const void* payload, std::size_t size, bool retain);
    std::thread m_thread;
    bool m_everConnected = false;
    WritePath* m_writes = nullptr;
    // Results of commands, from the lines' threads, sent by the client's thread in order; shared
    // with the write path's callbacks, which may end after the client.
    struct Results {
        std::mutex mutex;
        std::vector<Publication> out;
    };
    std::shared_ptr<Results> m_results = std::make_shared<Results>();
};

// Once per process, before any client.
void MqttLibraryInit();

}  // namespace kv52::daemon
