// What kv52d publishes, without a broker: payloads, which topics go out when, and Home
// Assistant's discovery configs.
#include "daemon/mqtt_model.h"
#include "daemon/mqtt_command.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kv52::daemon::test {
namespace {

// The tests feed hand-built module states to an MqttModel and compare what it queues. Control runs
// the same way in most of them: Model builds the model at time 0, update hands it a poll, tick
// moves its clock, and Sent or takePending drains the queue. Draining empties it, so each check
// sees just what was queued since the last drain, and a test that skips a drain mixes two steps.
// Payload builders, topic names and command parsing are called directly. The shared module fixture
// holds readings in tenths, with CH2 in error and CH3 in error and off.
ModuleState Module(const std::string& name) {
    ModuleState m;
    m.config.name = name;
    m.config.station = 3;
    m.asked = true;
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
    // 312 is in tenths and must come out as 31.2; 4711 is the id that belongs in the state JSON
    // but must not appear in a discovery config.
    m.block = ModuleBlock{3, 5, 312, 4711, 0, 0};
    return m;
}

// Prefix and discovery overwrite what the caller put in `c`; deadband, maxInterval, retain and the
// rest pass through. The tick to 0 gives the intervals a known start, so later ticks are absolute
// times.
MqttModel Model(bool discovery = true, MqttConfig c = {}) {
    c.prefix = "kv52/plant-a";
    c.discovery = discovery;
    MqttModel model("plant-a", c);
    model.tick(0);
    return model;
}

// A map keeps one payload per topic, the last, and drops the order and the retain flag. Tests that
// need the flag, or the payloads of several polls in sequence, call takePending themselves.
std::map<std::string, std::string> Sent(MqttModel& model) {
    std::map<std::string, std::string> m;
    for (const Publication& p : model.takePending()) m[p.topic] = p.payload;
    return m;
}

TEST(MqttPayloads, StateJsonHasOneDecimalAndNullForErrorAndOff) {
    const std::string s = StateJson(Module("boiler-1"), 1765800000123);
    const auto j = nlohmann::json::parse(s);
    EXPECT_EQ(j["temperatures"].size(), 32u);
    // Compared as text, since a parsed 25.0 would equal 25 and hide a missing decimal.
    EXPECT_NE(s.find("\"temperatures\":[24.8,null,null,-0.5,25.0,"), std::string::npos) << s;
    EXPECT_EQ(j["enabled"][2], false);
    EXPECT_EQ(j["enabled"][0], true);
    EXPECT_DOUBLE_EQ(j["module_temperature"].get<double>(), 31.2);
    EXPECT_EQ(j["id"], 4711);
    EXPECT_EQ(j["station"], 3);
    EXPECT_EQ(j["time"], "2025-12-15T12:00:00.123Z");
    // Channel indexes count from 0 here and in Topics, while topic names count from 1: index 0 is
    // ch1.
    EXPECT_EQ(ChannelPayload(Module("x"), 0), "24.8");
    EXPECT_EQ(ChannelPayload(Module("x"), 1), "null");
    EXPECT_EQ(ChannelPayload(Module("x"), 2), "null");
}

TEST(MqttPayloads, UnavailableModuleStateHasNoValues) {
    ModuleState m = Module("b");
    // The readings and the block stay filled in, so the nulls must come from `available` and old
    // values cannot pass for current ones.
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
    // State and availability, then one topic per channel: channels in error or off are published
    // too, as null.
    EXPECT_EQ(first.size(), 2u + 32u);

    (*m.temps)[0] = 249;
    model.update(m, 2000);
    auto second = Sent(model);
    // Availability is still `online`, so it is not queued again, whereas the state goes out at
    // each update.
    EXPECT_EQ(second.size(), 2u);  // the state and the one channel that changed
    EXPECT_EQ(second.at("kv52/plant-a/boiler-1/ch1"), "24.9");

    // The longest interval (60 s by default) after each channel topic went out.
    model.tick(59999);
    EXPECT_TRUE(Sent(model).empty());
    // The interval runs on tick's clock, not on the time given to update: all the channels went
    // out at tick 0, and even ch1, sent again by the update with 2000, is due at 60000. The state
    // is not part of this refresh.
    model.tick(60000);
    EXPECT_EQ(Sent(model).size(), 32u);
    model.tick(60001);
    EXPECT_TRUE(Sent(model).empty());
}

TEST(MqttModelTest, WhileAwayOnlyTheLatestPayloadPerTopicIsKept) {
    MqttModel model = Model(false);
    ModuleState m = Module("boiler-1");
    // Each round replaces the pending ch1 payload instead of adding one. The last reading is 999
    // tenths, hence 99.9, and the queue cannot outgrow the number of topics however long nobody
    // drains it.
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
    // The model keeps the last payload of each topic after it was taken, which is what lets it
    // send all of them again without a new poll.
    EXPECT_EQ(Sent(model).size(), topics);
    EXPECT_TRUE(Sent(model).empty());
}

// Availability is the verdict of the module's polls: nothing before the first one (no
// `offline` at every start that the first poll turns `online`), then what the polls said.
TEST(MqttModelTest, AvailabilityFollowsTheModule) {
    MqttModel model = Model(false);
    ModuleState m;
    m.config.name = "kiln";
    // `asked` is false, so even the availability is held back.
    model.update(m, 0);  // not yet asked
    EXPECT_EQ(Sent(model), (std::map<std::string, std::string>{}));
    m.asked = true;  // asked, no answer
    // No temperatures were ever set, so no state or channel topic may appear; comparing the whole
    // map proves that as well as the `offline`.
    model.update(m, 0);
    EXPECT_EQ(Sent(model),
              (std::map<std::string, std::string>{{"kv52/plant-a/kiln/availability", "offline"}}));
    m.available = true;  // answered, nothing read yet
    model.update(m, 0);
    EXPECT_EQ(Sent(model),
              (std::map<std::string, std::string>{{"kv52/plant-a/kiln/availability", "online"}}));
}

TEST(MqttDiscovery, OneSensorPerEnabledChannelWithStableIds) {
    MqttModel model = Model(true);
    // A name outside ASCII shows the difference between the two kinds of topic: state topics carry
    // it as it is, ids and config topics carry its IdPart form.
    model.update(Module("锅炉"), 0);
    auto sent = Sent(model);
    const std::string node = "homeassistant/sensor/kv52d_plant-a/";
    const std::string id = IdPart("锅炉");
    // An empty payload on a config topic is how Home Assistant is told to drop the entity.
    EXPECT_EQ(sent.at(node + id + "_ch3/config"), "");  // off: no sensor
    const auto j = nlohmann::json::parse(sent.at(node + id + "_ch1/config"));
    EXPECT_EQ(j["device_class"], "temperature");
    EXPECT_EQ(j["unit_of_measurement"], "°C");
    EXPECT_EQ(j["state_class"], "measurement");
    EXPECT_EQ(j["state_topic"], "kv52/plant-a/锅炉/ch1");
    EXPECT_EQ(j["unique_id"], "kv52d_plant-a_" + id + "_ch1");
    // With `all`, an entity counts as available only while both topics below say so: kv52d's own
    // status and the module's availability.
    EXPECT_EQ(j["availability_mode"], "all");
    EXPECT_EQ(j["availability"][0]["topic"], "kv52/plant-a/status");
    EXPECT_EQ(j["availability"][1]["topic"], "kv52/plant-a/锅炉/availability");
    EXPECT_NE(j["value_template"].get<std::string>().find("none"), std::string::npos);
    EXPECT_EQ(j.dump().find("4711"), std::string::npos);  // never the random ID
    // Off channels are cleared once, not at every poll.
    model.update(Module("锅炉"), 1);
    EXPECT_EQ(Sent(model).count(node + id + "_ch3/config"), 0u);
}

TEST(MqttDiscovery, EntitiesCarryPrecisionOriginAndTheChannelsName) {
    MqttModel model = Model(true);
    ModuleState m = Module("boiler-1");
    // Keys are channel numbers from 1, so 7 ends up at index 6 of the state's `names`. The quotes
    // in the second name check the JSON escaping.
    m.config.channelNames = {{1, "flue gas"}, {7, "return \"B\""}};
    model.update(m, 0);
    auto sent = Sent(model);
    const std::string node = "homeassistant/sensor/kv52d_plant-a/";
    const auto ch1 = nlohmann::json::parse(sent.at(node + "boiler-1_ch1/config"));
    const auto ch2 = nlohmann::json::parse(sent.at(node + "boiler-1_ch2/config"));
    const auto ch7 = nlohmann::json::parse(sent.at(node + "boiler-1_ch7/config"));
    EXPECT_EQ(ch1["name"], "flue gas");
    EXPECT_EQ(ch7["name"], "return \"B\"");
    EXPECT_EQ(ch2["name"], "CH2");
    // The name is for people: ids and topics stay those of the channel's number.
    EXPECT_EQ(ch1["unique_id"], "kv52d_plant-a_boiler-1_ch1");
    EXPECT_EQ(ch1["state_topic"], "kv52/plant-a/boiler-1/ch1");
    for (const auto& j : {ch1, ch2}) {
        EXPECT_EQ(j["suggested_display_precision"], 1);
        EXPECT_EQ(j["origin"]["name"], "kv52d");
        EXPECT_EQ(j["origin"]["sw_version"], KV52_VERSION);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(j["origin"]["support_url"].get<std::string>().rfind("https://", 0), 0u);
    }

    const auto mt = nlohmann::json::parse(sent.at(node + "boiler-1_module_temperature/config"));
    // The module's temperature has no topic of its own: the entity reads the state JSON and picks
    // the field with its template.
    EXPECT_EQ(mt["state_topic"], "kv52/plant-a/boiler-1/state");
    EXPECT_EQ(mt["unique_id"], "kv52d_plant-a_boiler-1_module_temperature");
    EXPECT_EQ(mt["device_class"], "temperature");
    EXPECT_EQ(mt["suggested_display_precision"], 1);
    EXPECT_EQ(mt["entity_category"], "diagnostic");
    EXPECT_EQ(mt["device"], ch1["device"]);  // one device, the module
    EXPECT_EQ(mt["availability"], ch1["availability"]);
    EXPECT_NE(mt["value_template"].get<std::string>().find("value_json.module_temperature"),
              std::string::npos);

    const auto state = nlohmann::json::parse(sent.at("kv52/plant-a/boiler-1/state"));
    ASSERT_EQ(state["names"].size(), 32u);
    EXPECT_EQ(state["names"][0], "flue gas");
    EXPECT_EQ(state["names"][6], "return \"B\"");
    // A channel without a configured name is null here, although its entity is called CH2: the
    // default name is made for discovery only.
    EXPECT_TRUE(state["names"][1].is_null());

    // A channel switched off loses its entity; switched on again it has it back.
    (*m.enabled)[0] = false;
    model.update(m, 1);
    // The clearing must come from the change of `enabled` alone, as the name and the reading
    // stayed the same.
    EXPECT_EQ(Sent(model).at(node + "boiler-1_ch1/config"), "");
    (*m.enabled)[0] = true;
    model.update(m, 2);
    EXPECT_EQ(nlohmann::json::parse(Sent(model).at(node + "boiler-1_ch1/config"))["name"],
              "flue gas");
}

TEST(MqttTopics, BuiltInOnePlace) {
    MqttConfig c;
    c.prefix = "site/kv52";
    c.discoveryPrefix = "ha";
    const Topics t("plant a", c);
    EXPECT_EQ(t.status(), "site/kv52/status");
    EXPECT_EQ(t.state("b1"), "site/kv52/b1/state");
    EXPECT_EQ(t.availability("b1"), "site/kv52/b1/availability");
    EXPECT_EQ(t.channel("b1", 0), "site/kv52/b1/ch1");
    EXPECT_EQ(t.channel("b1", 31), "site/kv52/b1/ch32");
    // The instance name is encoded because it goes into an id: the space of `plant a` becomes
    // `_20`. Index 6 is ch7.
    EXPECT_EQ(t.channelConfig("b1", 6), "ha/sensor/kv52d_plant_20a/b1_ch7/config");
    EXPECT_EQ(t.moduleTemperatureConfig("b1"), "ha/sensor/kv52d_plant_20a/b1_module_temperature/config");
}

// Readings of CH1 poll by poll (tenths; kSensorError for an error) and what its topic carries.
struct DeadbandRow {
    const char* what;
    // In degrees, while the readings below are in tenths: 0.2 is two steps.
    double deadband;
    std::vector<int> readings;
    std::vector<std::string> published;
};

class Deadband : public ::testing::TestWithParam<DeadbandRow> {};

// A reading goes out when it differs from the last one published, not the last one read, by more
// than the band. With 0.2 and 25.0 sent, 25.1 and 25.2 stay back and 25.3 goes; then 25.1 is
// exactly 0.2 away and stays back, and 25.0 goes.
TEST_P(Deadband, ChannelTopicFollowsTheReadingOutsideTheBand) {
    const DeadbandRow& row = GetParam();
    MqttConfig c;
    c.deadband = row.deadband;
    MqttModel model = Model(false, c);
    ModuleState m = Module("b");
    std::vector<std::string> published;
    for (int tenths : row.readings) {
        (*m.temps)[0] = static_cast<std::int16_t>(tenths);
        model.update(m, 0);
        // Drained after each poll, since a second payload for the topic would replace the first
        // and the sequence would be lost.
        for (const Publication& p : model.takePending())
            if (p.topic == "kv52/plant-a/b/ch1") published.push_back(p.payload);
    }
    EXPECT_EQ(published, row.published) << row.what;
}

const int kErr = regs::kSensorError;
// The drift row shows why the last published value is the reference: steps of 0.2 never leave a
// band of 1.0 one by one, but 26.1 is 1.1 away from 25.0. An error and its end ignore the band:
// 25.1 goes out after null though it is near the earlier 25.0.
const DeadbandRow kDeadbandRows[] = {
    {"no band: every change", 0, {250, 251, 251, 250}, {"25.0", "25.1", "25.0"}},
    {"0.2: more than 0.2 moves", 0.2, {250, 251, 252, 253, 251, 250}, {"25.0", "25.3", "25.0"}},
    {"0.2 downwards", 0.2, {250, 248, 247}, {"25.0", "24.7"}},
    {"an error and its end at once", 5, {250, 251, kErr, kErr, 251}, {"25.0", "null", "25.1"}},
    {"1.0 over a slow drift", 1.0, {250, 252, 254, 256, 258, 260, 261}, {"25.0", "26.1"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, Deadband, ::testing::ValuesIn(kDeadbandRows));

TEST(MqttModelTest, LongestIntervalSendsTheLatestReadingInsideTheBand) {
    MqttConfig c;
    c.deadband = 1.0;
    // In seconds, while tick takes milliseconds: due at 30000.
    c.maxInterval = 30;
    MqttModel model = Model(false, c);
    ModuleState m = Module("b");
    model.update(m, 0);
    Sent(model);
    (*m.temps)[0] = 252;  // inside the band: not sent
    model.tick(10000);
    // A reading held back is remembered but does not restart the interval, which still counts from
    // the publication at 0.
    model.update(m, 0);
    EXPECT_EQ(Sent(model).count("kv52/plant-a/b/ch1"), 0u);
    model.tick(30000);
    // The refresh carries the latest reading, not a repeat of 25.0, and becomes the new reference.
    // Against 25.0 the next reading, 26.1, would be 1.1 away and go out; against 25.2 it is 0.9
    // away and does not.
    EXPECT_EQ(Sent(model).at("kv52/plant-a/b/ch1"), "25.2");
    // Compared with 25.2 from now on: 26.1 is inside the band, 26.3 not.
    (*m.temps)[0] = 261;
    model.update(m, 0);
    EXPECT_EQ(Sent(model).count("kv52/plant-a/b/ch1"), 0u);
    (*m.temps)[0] = 263;
    model.update(m, 0);
    EXPECT_EQ(Sent(model).at("kv52/plant-a/b/ch1"), "26.3");

    // max_interval 0: only on a change.
    c.maxInterval = 0;
    MqttModel quiet = Model(false, c);
    quiet.update(m, 0);
    Sent(quiet);
    // A whole day passes without a refresh.
    quiet.tick(86400000);
    EXPECT_TRUE(Sent(quiet).empty());
}

TEST(MqttModelTest, RetainAsConfiguredButDiscoveryAndClearingsAlwaysRetained) {
    MqttConfig c;
    c.retain = false;
    MqttModel model = Model(true, c);
    model.update(Module("b"), 0);
    std::size_t readings = 0, configs = 0;
    for (const Publication& p : model.takePending()) {
        const bool config = p.topic.rfind("homeassistant/", 0) == 0;
        // With retain off the readings go unretained, but the configs keep the flag, so that Home
        // Assistant finds them when it subscribes later.
        EXPECT_EQ(p.retain, config) << p.topic;
        (config ? configs : readings)++;
    }
    EXPECT_EQ(readings, 2u + 32u);
    // 31 channel sensors, the clearing for CH3, which is off, and the module temperature.
    EXPECT_EQ(configs, 32u + 1u);
    model.retire("b");
    // A broker deletes a retained message only on an empty one that is itself retained, so the
    // clearings carry the flag even with retain off.
    for (const Publication& p : model.takePending()) EXPECT_TRUE(p.retain) << p.topic;
}

TEST(MqttDiscovery, IdsOfDifferentNamesDiffer) {
    EXPECT_EQ(IdPart("boiler-1"), "boiler-1");
    // If the space simply became an underscore, two modules would share one id and overwrite each
    // other's entities.
    EXPECT_NE(IdPart("a b"), IdPart("a_b"));
    EXPECT_NE(IdPart("锅炉"), IdPart("锅炉2"));
    // The bytes of a non-ASCII name can be negative as char, which isalnum does not accept, hence
    // the cast.
    for (char c : IdPart("锅 炉/+#"))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
}

TEST(MqttModelTest, RetiredModuleHasEveryRetainedTopicCleared) {
    MqttModel model = Model(true);
    model.update(Module("old"), 0);
    Sent(model);
    model.retire("old");
    auto sent = Sent(model);
    EXPECT_EQ(sent.size(), 2u + 32u + 32u + 1u);  // state, availability, channels, sensors
    for (const auto& [t, p] : sent) EXPECT_EQ(p, "") << t;
    // An hour is far beyond the refresh interval: a retired module's channels must not come back
    // through tick.
    model.tick(3600000);
    EXPECT_TRUE(Sent(model).empty());

    // The line reports it once more before it takes its new modules: the broker keeps the
    // clearing. Configured again later, it is published again.
    model.retire("old");
    // An update alone does not bring a retired module back; that takes revive.
    model.update(Module("old"), 0);
    for (const auto& [t, p] : Sent(model)) EXPECT_EQ(p, "") << t;
    model.revive("old");
    model.update(Module("old"), 0);
    EXPECT_FALSE(Sent(model).empty());
}

}  // namespace
}  // namespace kv52::daemon::test

namespace kv52::daemon::test {
namespace {

TEST(MqttCommands, TopicsNameAModuleAChannelAndAValue) {
    MqttConfig c;
    c.prefix = "kv52/plant-a";
    const Topics t("plant-a", c);
    EXPECT_EQ(t.command("boiler-1", 6, "offset"), "kv52/plant-a/boiler-1/ch7/offset/set");
    // The three wildcards stand for module, channel and value name. The filter is wider than the
    // parser, which still has to refuse topics such as ch33.
    EXPECT_EQ(t.commandFilter(), "kv52/plant-a/+/+/+/set");
    EXPECT_EQ(t.result("boiler-1"), "kv52/plant-a/boiler-1/result");
    const struct {
        std::string topic;
        std::optional<std::string> key;  // module/key, or nullopt: no command
    } rows[] = {
        {"kv52/plant-a/boiler-1/ch7/offset/set", "boiler-1/ch7.offset"},
        {"kv52/plant-a/锅炉2/ch32/enable/set", "锅炉2/ch32.enable"},
        {"kv52/plant-a/boiler-1/ch1/station/set", "boiler-1/ch1.station"},  // the path refuses it
        {"kv52/plant-a/boiler-1/ch0/offset/set", std::nullopt},
        {"kv52/plant-a/boiler-1/ch33/offset/set", std::nullopt},
        {"kv52/plant-a/boiler-1/ch07/offset/set", std::nullopt},
        {"kv52/plant-a/boiler-1/chx/offset/set", std::nullopt},
        {"kv52/plant-a/boiler-1/ch7/offset/get", std::nullopt},
        {"kv52/plant-a/boiler-1/ch7/offset/set/more", std::nullopt},
        {"kv52/plant-a//ch7/offset/set", std::nullopt},
        {"kv52/plant-b/boiler-1/ch7/offset/set", std::nullopt},
        {"kv52/plant-a/boiler-1/ch7", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto cmd = t.parseCommand(row.topic);
        // Asserted, not expected, because the row's key is dereferenced below once a command was
        // parsed.
        ASSERT_EQ(cmd.has_value(), row.key.has_value()) << row.topic;
        if (cmd) {
            EXPECT_EQ(cmd->module + "/" + cmd->key(), *row.key);
        }
    }
}

TEST(MqttCommands, PayloadsAsTheConsoleTakesThem) {
    const struct {
        std::string payload;
        // Only a bare true or false becomes a bool. Numbers and words such as `off` stay text,
        // without the blanks or JSON quotes around them.
        std::optional<WriteValue> value;  // nullopt: refused
    } rows[] = {
        {"-1.5", WriteValue(std::string("-1.5"))},
        {" NTC\n", WriteValue(std::string("NTC"))},
        {"\"PT100\"", WriteValue(std::string("PT100"))},
        {"true", WriteValue(true)},
        {"false", WriteValue(false)},
        {"off", WriteValue(std::string("off"))},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"unclosed", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"\xff\xfe", std::nullopt},
        {std::string(65, '1'), std::nullopt},
    };
    for (const auto& row : rows) {
        const CommandPayload p = ParseCommandPayload(row.payload);
        EXPECT_EQ(p.value, row.value) << row.payload;
        // Exactly one of value and error is set, so a refusal always has a reason to report.
        EXPECT_EQ(p.error.empty(), row.value.has_value()) << row.payload;
    }
}

TEST(MqttCommands, EntitiesForTheValuesAllowedOnlyAndRemovedWhenNoLonger) {
    MqttModel model = Model();
    const Topics& t = model.topics();
    model.setWritable("boiler-1", {"enable", "offset", "k"});
    model.update(Module("boiler-1"), 0);
    auto sent = Sent(model);
    // Index 2 is CH3, which the fixture has switched off: it has no sensor but keeps its enable
    // switch, or it could not be switched on from there.
    const std::string sw = t.valueConfig("switch", "boiler-1", 2, "enable");
    const std::string num = t.valueConfig("number", "boiler-1", 6, "offset");
    const std::string sel = t.valueConfig("select", "boiler-1", 0, "type");
    EXPECT_EQ(sw, "homeassistant/switch/kv52d_plant-a/boiler-1_ch3_enable/config");
    ASSERT_TRUE(sent.count(sw) && sent.count(num));
    EXPECT_FALSE(sent.count(sel));  // type is not allowed
    const auto s = nlohmann::json::parse(sent[sw]);
    EXPECT_EQ(s["command_topic"], "kv52/plant-a/boiler-1/ch3/enable/set");
    EXPECT_EQ(s["state_topic"], t.state("boiler-1"));
    EXPECT_EQ(s["payload_off"], "off");
    EXPECT_EQ(s["availability"].size(), 2u);  // as the sensors: kv52d's and the module's
    EXPECT_FALSE(s.contains("device_class"));
    const auto n = nlohmann::json::parse(sent[num]);
    // The range of a signed 16-bit register in tenths: -32768 to 32767.
    EXPECT_DOUBLE_EQ(n["min"].get<double>(), -3276.8);
    EXPECT_DOUBLE_EQ(n["max"].get<double>(), 3276.7);
    EXPECT_DOUBLE_EQ(n["step"].get<double>(), 0.1);
    EXPECT_EQ(n["command_topic"], "kv52/plant-a/boiler-1/ch7/offset/set");

    // The new list replaces the old one instead of adding to it, and the entities follow at the
    // next update.
    model.setWritable("boiler-1", {"type"});
    model.update(Module("boiler-1"), 0);
    sent = Sent(model);
    EXPECT_EQ(sent.at(sw), "");  // removed
    EXPECT_EQ(sent.at(num), "");
    const auto o = nlohmann::json::parse(sent.at(sel));
    EXPECT_EQ(o["options"], nlohmann::json::array({"PT100", "PT1000", "RES", "NTC"}));
}

}  // namespace
}  // namespace kv52::daemon::test
