// What kv52d publishes, without a broker: payloads, which topics go out when, and Home
// Assistant's discovery configs.
#include "daemon/mqtt_model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kv52::daemon::test {
namespace {

ModuleState Module(const std::string& name) {
    ModuleState m;
    m.config.name = name;
    m.config.station = 3;
    m.available = true;
    std::array<std::int16_t, regs::kChannels> t{};
    std::array<bool, regs::kChannels> e{};
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<std::int16_t>(250);
        e[i] = true;
    }
    t[0] = 248;
    t[1] = regs::kSensorError;
    t[2] = regs::kSensorError;
    e[2] = false;  // off
    t[3] = -5;
    t[4] = 250;
    m.temps = t;
    m.enabled = e;
    m.block = ModuleBlock{3, 5, 312, 4711, 0, 0};
    return m;
}

MqttModel Model(bool discovery = true) {
    MqttConfig c;
    c.prefix = "kv52/plant-a";
    c.discovery = discovery;
    return MqttModel("plant-a", c);
}

std::map<std::string, std::string> Sent(MqttModel& model) {
    std::map<std::string, std::string> m;
    for (const Publication& p : model.takePending()) m[p.topic] = p.payload;
    return m;
}

TEST(MqttPayloads, StateJsonHasOneDecimalAndNullForErrorAndOff) {
    const std::string s = StateJson(Module("boiler-1"), 1765800000123);
    const auto j = nlohmann::json::parse(s);
    EXPECT_EQ(j["temperatures"].size(), 32u);
    EXPECT_NE(s.find("\"temperatures\":[24.8,null,null,-0.5,25.0,"), std::string::npos) << s;
    EXPECT_EQ(j["enabled"][2], false);
    EXPECT_EQ(j["enabled"][0], true);
    EXPECT_DOUBLE_EQ(j["module_temperature"].get<double>(), 31.2);
    EXPECT_EQ(j["id"], 4711);
    EXPECT_EQ(j["station"], 3);
    EXPECT_EQ(j["time"], "2025-12-15T12:00:00.123Z");
    EXPECT_EQ(ChannelPayload(Module("x"), 0), "24.8");
    EXPECT_EQ(ChannelPayload(Module("x"), 1), "null");
    EXPECT_EQ(ChannelPayload(Module("x"), 2), "null");
}

TEST(MqttPayloads, UnavailableModuleStateHasNoValues) {
    ModuleState m = Module("b");
    m.available = false;
    const auto j = nlohmann::json::parse(StateJson(m, 0));
    for (const auto& t : j["temperatures"]) EXPECT_TRUE(t.is_null());
    EXPECT_TRUE(j["module_temperature"].is_null());
    EXPECT_TRUE(j["id"].is_null());
}

TEST(MqttModelTest, StateEveryPollChannelsOnChangeAndOnRefresh) {
    MqttModel model = Model(false);
    ModuleState m = Module("boiler-1");
    model.update(m, 1000);
    auto first = Sent(model);
    EXPECT_EQ(first.at("kv52/plant-a/boiler-1/availability"), "online");
    EXPECT_EQ(first.at("kv52/plant-a/boiler-1/ch1"), "24.8");
    EXPECT_EQ(first.count("kv52/plant-a/boiler-1/state"), 1u);
    EXPECT_EQ(first.size(), 2u + 32u);

    (*m.temps)[0] = 249;
    model.update(m, 2000);
    auto second = Sent(model);
    EXPECT_EQ(second.size(), 2u);  // the state and the one channel that changed
    EXPECT_EQ(second.at("kv52/plant-a/boiler-1/ch1"), "24.9");

    model.markChannelsPending();
    EXPECT_EQ(Sent(model).size(), 32u);
}

TEST(MqttModelTest, WhileAwayOnlyTheLatestPayloadPerTopicIsKept) {
    MqttModel model = Model(false);
    ModuleState m = Module("boiler-1");
    for (int i = 0; i < 1000; ++i) {
        (*m.temps)[0] = static_cast<std::int16_t>(i);
        model.update(m, 1000 + i);
    }
    const std::size_t topics = model.topicCount();
    auto sent = Sent(model);
    EXPECT_EQ(sent.at("kv52/plant-a/boiler-1/ch1"), "99.9");
    EXPECT_EQ(sent.size(), topics);
    // After a reconnect everything goes again, once.
    model.markAllPending();
    EXPECT_EQ(Sent(model).size(), topics);
    EXPECT_TRUE(Sent(model).empty());
}

TEST(MqttModelTest, AvailabilityFollowsTheModule) {
    MqttModel model = Model(false);
    ModuleState m;
    m.config.name = "kiln";
    model.update(m, 0);  // never answered yet
    EXPECT_EQ(Sent(model),
              (std::map<std::string, std::string>{{"kv52/plant-a/kiln/availability", "offline"}}));
}

TEST(MqttDiscovery, OneSensorPerEnabledChannelWithStableIds) {
    MqttModel model = Model(true);
    model.update(Module("锅炉"), 0);
    auto sent = Sent(model);
    const std::string node = "homeassistant/sensor/kv52d_plant-a/";
    const std::string id = IdPart("锅炉");
    EXPECT_EQ(sent.at(node + id + "_ch3/config"), "");  // off: no sensor
    const auto j = nlohmann::json::parse(sent.at(node + id + "_ch1/config"));
    EXPECT_EQ(j["device_class"], "temperature");
    EXPECT_EQ(j["unit_of_measurement"], "°C");
    EXPECT_EQ(j["state_class"], "measurement");
    EXPECT_EQ(j["state_topic"], "kv52/plant-a/锅炉/ch1");
    EXPECT_EQ(j["unique_id"], "kv52d_plant-a_" + id + "_ch1");
    EXPECT_EQ(j["availability_mode"], "all");
    EXPECT_EQ(j["availability"][0]["topic"], "kv52/plant-a/status");
    EXPECT_EQ(j["availability"][1]["topic"], "kv52/plant-a/锅炉/availability");
    EXPECT_NE(j["value_template"].get<std::string>().find("none"), std::string::npos);
    EXPECT_EQ(j.dump().find("4711"), std::string::npos);  // never the random ID
    // Off channels are cleared once, not at every poll.
    model.update(Module("锅炉"), 1);
    EXPECT_EQ(Sent(model).count(node + id + "_ch3/config"), 0u);
}

TEST(MqttDiscovery, IdsOfDifferentNamesDiffer) {
    EXPECT_EQ(IdPart("boiler-1"), "boiler-1");
    EXPECT_NE(IdPart("a b"), IdPart("a_b"));
    EXPECT_NE(IdPart("锅炉"), IdPart("锅炉2"));
    for (char c : IdPart("锅 炉/+#"))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
}

TEST(MqttModelTest, RetiredModuleHasEveryRetainedTopicCleared) {
    MqttModel model = Model(true);
    model.update(Module("old"), 0);
    Sent(model);
    model.retire("old");
    auto sent = Sent(model);
    EXPECT_EQ(sent.size(), 2u + 32u + 32u);
    for (const auto& [t, p] : sent) EXPECT_EQ(p, "") << t;
    model.markChannelsPending();
    EXPECT_TRUE(Sent(model).empty());

    // The line reports it once more before it takes its new modules: the broker keeps the
    // clearing. Configured again later, it is published again.
    model.retire("old");
    model.update(Module("old"), 0);
    for (const auto& [t, p] : Sent(model)) EXPECT_EQ(p, "") << t;
    model.revive("old");
    model.update(Module("old"), 0);
    EXPECT_FALSE(Sent(model).empty());
}

}  // namespace
}  // namespace kv52::daemon::test
