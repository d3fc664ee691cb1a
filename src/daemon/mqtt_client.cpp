/*
 * Runs the broker connection on one thread: loop opens the socket, lets mosquitto_loop move
 * traffic and call back into the object, then sends what is waiting. The model is changed under
 * m_mutex, and command results are queued under a lock of their own, so nothing but the client's
 * thread sends them. A message that names a command goes from onMessage to the write path, and its
 * result comes back through that queue. The write path has to be set before start, since m_writes
 * is read without a lock.
 */
#include "daemon/mqtt_client.h"

#include <mosquitto.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

#include "daemon/log.h"
#include "daemon/mqtt_command.h"
#include "daemon/mqtt_schedule.h"

namespace kv52::daemon {

namespace {

// How long stop waits for the broker to take the last word.
constexpr std::uint32_t kOfflineWaitMs = 3000;

// The buffer is zeroed and its last byte kept back, so even a name cut short ends in a zero.
std::string HostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "host";
    return buf;
}

// Wall time can jump, so it only stamps; waits and intervals here run on the tick counter.
std::int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void MqttLibraryInit() {
    // A local static is initialised once even when several threads arrive together; later calls do
    // nothing.
    static const int once = mosquitto_lib_init();
    (void)once;
}

int MqttClient::publish(int* mid, const std::string& topic, const void* payload, std::size_t size,
                        bool retain) {
    const int rc = mosquitto_publish(m_mosq, mid, topic.c_str(), static_cast<int>(size), payload,
                                     m_config.qos, retain);
    // Only accepted messages are counted: a failed one gets no confirmation and would stay in
    // handed - confirmed for good.
    if (rc == MOSQ_ERR_SUCCESS) ++m_handed;
    return rc;
}

MqttClient::MqttClient(std::string instance, MqttConfig config, ITickCounter& ticks)
    : m_instance(std::move(instance)),
      m_config(std::move(config)),
      m_ticks(ticks),
      m_elapsed(ticks),
      m_model(m_instance, m_config) {
    // Gives the model a time before the first update can reach it.
    m_model.tick(m_elapsed.now());
}

MqttClient::~MqttClient() {
    // The thread uses m_mosq until it ends, so it is joined before the handle is destroyed.
    stop();
    if (m_mosq) mosquitto_destroy(m_mosq);
}

void MqttClient::update(const ModuleState& m) {
    // Only the model changes here; publishing is left to the client's thread, so a line does not
    // wait for the broker.
    std::lock_guard lock(m_mutex);
    m_model.update(m, WallMs());
}

void MqttClient::retire(const std::string& module) {
    std::lock_guard lock(m_mutex);
    m_model.retire(module);
}

void MqttClient::revive(const std::string& module) {
    std::lock_guard lock(m_mutex);
    m_model.revive(module);
}

std::string MqttClient::start() {
    MqttLibraryInit();
    // Instance "a" on host "b" gives "kv52d-a-b". A broker drops the older of two clients with one
    // id, so instances on the same host need different names.
    const std::string id =
        m_config.clientId.empty() ? "kv52d-" + m_instance + "-" + HostName() : m_config.clientId;
    // A clean session: the broker forgets the subscriptions at each disconnect, which is why
    // onConnect subscribes every time.
    m_mosq = mosquitto_new(id.c_str(), true, this);
    if (!m_mosq) return "mqtt: cannot make a client";
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The callbacks run inside mosquitto_loop, thus on the client's thread, and find the object
    // through the pointer given to mosquitto_new.
    mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
        static_cast<MqttClient*>(self)->onConnect(rc);
    });
    mosquitto_message_callback_set(
        m_mosq, [](mosquitto*, void* self, const mosquitto_message* msg) {
            // A retained command is an old one the broker keeps: never carried out again.
            if (!msg || !msg->topic || msg->retain) return;
            // The payload has no terminating zero to rely on, so its length goes along; a missing
            // one becomes an empty view, which the parser turns into an error.
            static_cast<MqttClient*>(self)->onMessage(
                msg->topic, std::string_view(static_cast<const char*>(msg->payload),
                                             msg->payload ? static_cast<std::size_t>(
                                                                msg->payloadlen)
                                                          : 0));
        });
    mosquitto_disconnect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
        static_cast<MqttClient*>(self)->onDisconnect(rc);
    });
    mosquitto_publish_callback_set(m_mosq, [](mosquitto*, void* self, int mid) {
        auto* c = static_cast<MqttClient*>(self);
        if (mid == c->m_offlineMid) c->m_offlineSent = true;
        ++c->m_confirmed;
        c->m_lastPublishMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    });
    const std::string& status = m_model.statusTopic();
    // The will travels in the connect request, so it has to be set before loop connects. 7 is the
    // length of "offline".
    if (mosquitto_will_set(m_mosq, status.c_str(), 7, "offline", m_config.qos, m_config.retain) !=
        MOSQ_ERR_SUCCESS)
        return "mqtt: the status topic " + status + " cannot be a will";
    if (!m_config.user.empty()) {
        std::string password;
        if (!m_config.passwordFile.empty()) {
            std::ifstream in(m_config.passwordFile);
            if (!in) return "mqtt.password_file: " + m_config.passwordFile + " cannot be read";
            // Only the first line counts, without its newline.
            std::getline(in, password);
        }
        mosquitto_username_pw_set(m_mosq, m_config.user.c_str(),
                                  m_config.passwordFile.empty() ? nullptr : password.c_str());
    }
    if (!m_config.caFile.empty()) {
        // With a certificate of its own, kv52d shows it to a broker that asks for one.
        const char* cert = m_config.certFile.empty() ? nullptr : m_config.certFile.c_str();
        const char* key = m_config.keyFile.empty() ? nullptr : m_config.keyFile.c_str();
        // A key under a pass phrase is refused at the connection, never asked for on a terminal.
        const auto noPassPhrase = [](char*, int, int, void*) { return 0; };
        // The library takes a certificate and key together or neither; one alone makes this fail.
        const int rc =
            mosquitto_tls_set(m_mosq, m_config.caFile.c_str(), nullptr, cert, key, noPassPhrase);
        if (rc != MOSQ_ERR_SUCCESS)
            return (cert ? "mqtt.cert_file, mqtt.key_file: " + m_config.certFile + ", " +
                               m_config.keyFile
                         : "mqtt.ca_file: " + m_config.caFile) +
                   ": " + mosquitto_strerror(rc) +
                   (rc == MOSQ_ERR_INVAL && cert ? " (not a certificate and its key in PEM?)" : "");
        // The broker's certificate must name the host connected to.
        mosquitto_tls_insecure_set(m_mosq, false);
    }
    // Started last, when the set-up is complete; after an earlier return there is no thread for
    // stop to join.
    m_thread = std::thread([this] { loop(); });
    return "";
}

void MqttClient::onConnect(int rc) {
    if (rc != 0) {
        Log(Level::Error, "mqtt: the broker refused the connection: " +
                              std::string(mosquitto_connack_string(rc)));
        return;
    }
    Log(Level::Info, "mqtt: connected to " + m_config.host + ":" + std::to_string(m_config.port));
    // At QoS 0 what was not sent before the connection broke is gone, not waiting.
    if (m_config.qos == 0) m_confirmed = m_handed.load();
    publish(nullptr, m_model.statusTopic(), "online", 6, m_config.retain);
    {
        std::lock_guard lock(m_mutex);
        m_model.markAllPending();
    }
    if (m_writes)
        mosquitto_subscribe(m_mosq, nullptr, m_model.topics().commandFilter().c_str(),
                            m_config.qos);
    // Set last: loop sends pending messages only once this is true, so "online" is handed over
    // before them.
    m_connected = true;
}

void MqttClient::onDisconnect(int rc) {
    // An attempt that never got through is not reported as a loss; rc 0 is a disconnect kv52d
    // asked for.
    if (m_connected && rc != 0) Log(Level::Warning, "mqtt: connection to the broker lost");
    m_connected = false;
}

void MqttClient::setWritable(const std::string& module, std::vector<std::string> values) {
    std::lock_guard lock(m_mutex);
    m_model.setWritable(module, std::move(values));
}

void MqttClient::onMessage(const std::string& topic, std::string_view payload) {
    if (!m_writes) return;
    const auto command = m_model.topics().parseCommand(topic);
    if (!command) return;  // under the filter, but no command: nothing to answer
    const std::string key = command->key();
    // The callback holds the queue and the topic by value, not the client, because it may run
    // after the client is gone.
    auto results = m_results;
    const std::string resultTopic = m_model.topics().result(command->module);
    const auto answer = [results, resultTopic](std::vector<WriteResult> r) {
        std::lock_guard lock(results->mutex);
        for (const WriteResult& one : r) results->out.push_back({resultTopic, one.json(), false});
    };
    const CommandPayload p = ParseCommandPayload(payload);
    if (!p.value) {
        // An unreadable payload still goes through the write path as a refusal, and its result is
        // published like that of a write.
        answer({m_writes->refuse(Door::Mqtt, "mqtt", command->module, key, p.error)});
        return;
    }
    m_writes->write({Door::Mqtt, "mqtt", command->module, {{key, *p.value}}}, answer);
}

void MqttClient::sendPending() {
    // The two locks are taken one after the other, never together, and neither is held while
    // publishing.
    std::vector<Publication> out;
    {
        std::lock_guard lock(m_results->mutex);
        out.swap(m_results->out);
    }
    {
        std::lock_guard lock(m_mutex);
        for (Publication& p : m_model.takePending()) out.push_back(std::move(p));
    }
    for (const Publication& p : out) {
        const int rc = publish(nullptr, p.topic, p.payload.data(), p.payload.size(), p.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            // Sent again with everything else after the reconnect.
            m_connected = false;
            return;
        }
    }
}

void MqttClient::loop() {
    MqttSchedule schedule(m_ticks, std::random_device{}());
    bool socketUp = false;
    const auto retryLater = [&](int rc) {
        const std::string why =
            rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : mosquitto_strerror(rc);
        // An empty line from the schedule means this failure is not logged.
        if (const std::string line = schedule.failed(why); !line.empty())
            Log(Level::Warning,
                "mqtt: " + m_config.host + ":" + std::to_string(m_config.port) + ": " + line);
    };
    while (!m_stop) {
        if (!socketUp) {
            if (const std::uint32_t wait = schedule.msToAttempt(); wait > 0) {
                // Sleeps at most 50 ms at a time, so that a stop during a long back-off is soon
                // noticed.
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait, 50u)));
                continue;
            }
            // mosquitto_reconnect reuses the host, port and keepalive of an earlier connect, so it
            // serves only after one has succeeded.
            const int rc = m_everConnected ? mosquitto_reconnect(m_mosq)
                                           : mosquitto_connect(m_mosq, m_config.host.c_str(),
                                                               m_config.port, m_config.keepalive);
            if (rc != MOSQ_ERR_SUCCESS) {
                retryLater(rc);
                continue;
            }
            m_everConnected = true;
            socketUp = true;
        }
        // Waits up to 100 ms for traffic, which is also about how long a new update may lie before
        // it is sent.
        const int rc = mosquitto_loop(m_mosq, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            socketUp = false;
            m_connected = false;
            retryLater(rc);
            continue;
        }
        // An open socket is not enough: the broker may still refuse the login, and the schedule
        // hears of success only after it has accepted.
        if (m_connected) {
            schedule.connected();
            {
                std::lock_guard lock(m_mutex);
                // The clock moves first, so topics that fall due now go out in this same pass.
                m_model.tick(m_elapsed.now());
            }
            sendPending();
        }
    }
    // After an orderly disconnect the broker discards the will, so "offline" has to be published
    // here.
    if (socketUp && m_connected) {
        int mid = 0;
        m_offlineMid = -2;
        if (publish(&mid, m_model.statusTopic(), "offline", 7, m_config.retain) == MOSQ_ERR_SUCCESS) {
            m_offlineMid = mid;
            const std::uint32_t from = m_ticks.GetTickCount();
            // The confirmation arrives through a callback, so the network loop must be kept
            // running by hand; the wait ends with it, on an error or after kOfflineWaitMs.
            while (!m_offlineSent && m_ticks.GetTickCount() - from < kOfflineWaitMs)
                if (mosquitto_loop(m_mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
        }
        mosquitto_disconnect(m_mosq);
        mosquitto_loop(m_mosq, 50, 1);
    }
}

void MqttClient::stop() {
    // The loop sees the flag after its current step, then may wait for the last word. A second
    // call finds nothing to join.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace kv52::daemon
