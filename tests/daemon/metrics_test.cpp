// The metrics text: which samples appear for which state of a module and a channel.
#include "daemon/metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kv52::daemon::test {
namespace {

// Builds a module whose channels cover the cases the tests look for: normal readings, a sensor
// error, a disabled channel and a negative value. Index i stands for channel i + 1. The readings
// and enabled flags are filled in even when available is false, so a test can show that
// availability alone suppresses the samples.
ModuleState Module(const std::string& name, bool available) {
    ModuleState m;
    m.config.name = name;
    m.available = available;
    std::array<std::int16_t, regs::kChannels> t{};
    std::array<bool, regs::kChannels> e{};
    for (int i = 0; i < regs::kChannels; ++i) {
        // Raw readings are tenths of a degree: channel 1 holds 200 and is expected as 20, channel
        // 32 holds 231 and is expected as 23.1.
        t[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(200 + i);
        e[static_cast<std::size_t>(i)] = true;
    }
    t[1] = regs::kSensorError;  // CH2 a sensor error
    t[2] = regs::kSensorError;  // CH3 switched off
    e[2] = false;
    // A value between -1 and 0 degrees: -5 must come out as -0.5, with the sign kept although the
    // whole part is zero.
    t[3] = -5;
    m.temps = t;
    m.enabled = e;
    // The third value, 312, is the one expected as the module's own temperature, 31.2.
    m.block = ModuleBlock{1, 5, 312, 4711, 0, 0};
    return m;
}

bool Has(const std::string& text, const std::string& line) {
    // The newlines on both sides force a whole-line match, so an expected value of 1 does not
    // match a sample of 10. A sample on the very first line of the text, or on a last line without
    // a newline, would not be found.
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, SamplesFollowTheChannelsState) {
    LineView l{"/dev/ttyUSB0", {Module("boiler-1", true)}, {}};
    l.stats.requests = {{"ok", 7}, {"no_reply", 1}};
    l.stats.overruns = 2;
    const std::string t = RenderMetrics({l});
    EXPECT_TRUE(Has(t, "kv52_temperature_celsius{module=\"boiler-1\",channel=\"1\"} 20"));
    EXPECT_TRUE(Has(t, "kv52_temperature_celsius{module=\"boiler-1\",channel=\"4\"} -0.5"));
    EXPECT_TRUE(Has(t, "kv52_temperature_celsius{module=\"boiler-1\",channel=\"32\"} 23.1"));
    // A sensor error: no temperature, an error of 1. Off: neither.
    EXPECT_EQ(t.find("channel=\"2\"} -204.8"), std::string::npos);
    EXPECT_FALSE(Has(t, "kv52_temperature_celsius{module=\"boiler-1\",channel=\"2\"} -204.8"));
    EXPECT_TRUE(Has(t, "kv52_sensor_error{module=\"boiler-1\",channel=\"2\"} 1"));
    EXPECT_TRUE(Has(t, "kv52_sensor_error{module=\"boiler-1\",channel=\"1\"} 0"));
    // The closing quote is part of the search, so channels 30 to 32 do not match. Channel 3 also
    // holds the error value, which shows that being disabled takes precedence over a sensor error.
    EXPECT_EQ(t.find("channel=\"3\""), std::string::npos);
    EXPECT_TRUE(Has(t, "kv52_module_temperature_celsius{module=\"boiler-1\"} 31.2"));
    EXPECT_TRUE(Has(t, "kv52_up{module=\"boiler-1\"} 1"));
    EXPECT_TRUE(Has(t, "kv52_requests_total{line=\"/dev/ttyUSB0\",outcome=\"no_reply\"} 1"));
    EXPECT_TRUE(Has(t, "kv52_poll_overruns_total{line=\"/dev/ttyUSB0\"} 2"));
}

TEST(Metrics, ServiceAndModuleCountersAndLastSuccess) {
    ModuleState m = Module("boiler-1", true);
    m.polls = {{"ok", 41}, {"no_reply", 2}};
    m.lastSuccess = 1766041200.25;
    const ModuleState never = Module("kiln", false);  // never answered: no timestamp
    // The line view holds copies of the modules, so changes to m have to be made before this
    // point.
    LineView l{"COM3", {m, never}, {}};
    const std::string t = RenderMetrics({l}, {"1.2.3", false, "127.0.0.1:1883"});
    EXPECT_TRUE(Has(t, "kv52_build_info{version=\"1.2.3\"} 1"));
    // An engaged optional holding false gives a sample of 0, whereas nullopt leaves the metric
    // out.
    EXPECT_TRUE(Has(t, "kv52_mqtt_connected 0"));
    // The timestamp is expected with three decimals, so .25 becomes .250.
    EXPECT_TRUE(Has(t, "kv52_last_success_timestamp_seconds{module=\"boiler-1\"} 1766041200.250"));
    EXPECT_EQ(t.find("kv52_last_success_timestamp_seconds{module=\"kiln\"}"), std::string::npos);
    EXPECT_TRUE(Has(t, "kv52_module_requests_total{module=\"boiler-1\",outcome=\"ok\"} 41"));
    EXPECT_TRUE(Has(t, "kv52_module_requests_total{module=\"boiler-1\",outcome=\"no_reply\"} 2"));
    // Without [mqtt] there is no broker to be connected to.
    EXPECT_EQ(RenderMetrics({l}, {"1.2.3", std::nullopt, ""}).find("kv52_mqtt_connected"),
              std::string::npos);
}

// One row of the health check: the state put in, and the verdict and problem texts expected, in
// order.
struct HealthCase {
    const char* what;
    std::vector<bool> linesOpen;
    std::optional<bool> mqtt;
    bool healthy;
    std::vector<std::string> problems;
};

class HealthRows : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthRows, HealthyOnlyWithEveryLineOpenAndTheBrokerConnected) {
    const HealthCase& c = GetParam();
    std::vector<LineView> lines;
    for (std::size_t i = 0; i < c.linesOpen.size(); ++i) {
        // The index becomes part of the port name, which is how a row with its second line closed
        // expects /dev/ttyUSB1 in the problem text.
        LineView l{"/dev/ttyUSB" + std::to_string(i), {}, {}};
        l.stats.portOpen = c.linesOpen[i];
        lines.push_back(l);
    }
    const Health h = CheckHealth(lines, {"1", c.mqtt, "10.0.0.5:1883"});
    EXPECT_EQ(h.healthy, c.healthy);
    const auto j = nlohmann::json::parse(h.json);
    EXPECT_EQ(j["healthy"], c.healthy);
    // Compares the order as well as the texts: closed lines come before the broker.
    EXPECT_EQ(j["problems"].get<std::vector<std::string>>(), c.problems) << h.json;
    EXPECT_EQ(j["lines"].size(), c.linesOpen.size());
    EXPECT_EQ(j.contains("mqtt"), c.mqtt.has_value());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, HealthRows, ::testing::Values(
    HealthCase{"all open, no mqtt", {true, true}, std::nullopt, true, {}},
    HealthCase{"all open, broker connected", {true}, true, true, {}},
    HealthCase{"broker away", {true}, false, false, {"the MQTT broker 10.0.0.5:1883 is not connected"}},
    HealthCase{"a line closed", {true, false}, true, false, {"line /dev/ttyUSB1 is not open"}},
    HealthCase{"both", {false}, false, false, {"line /dev/ttyUSB0 is not open", "the MQTT broker 10.0.0.5:1883 is not connected"}}));
// clang-format on

TEST(Metrics, NamedChannelsCarryTheirNameEscaped) {
    ModuleState m = Module("boiler-1", true);
    // The keys are channel numbers counted from 1, not array indexes. The second name holds quotes
    // and a backslash, each of which must gain a backslash in the label.
    m.config.channelNames = {{1, "flue gas"}, {2, "return \"B\" \\ 2"}};
    const std::string t = RenderMetrics({LineView{"COM3", {m}, {}}});
    EXPECT_TRUE(Has(t, "kv52_temperature_celsius{module=\"boiler-1\",channel=\"1\",name=\"flue gas\"} 20"));
    EXPECT_TRUE(Has(t, "kv52_sensor_error{module=\"boiler-1\",channel=\"1\",name=\"flue gas\"} 0"));
    EXPECT_TRUE(Has(t, "kv52_sensor_error{module=\"boiler-1\",channel=\"2\",name=\"return \\\"B\\\" \\\\ 2\"} 1"));
    // Unnamed channels have no name label (an empty one is the same as none).
    EXPECT_TRUE(Has(t, "kv52_temperature_celsius{module=\"boiler-1\",channel=\"4\"} -0.5"));
}

TEST(Metrics, UnavailableModuleHasNoTemperatures) {
    LineView l{"COM3", {Module("kiln", false)}, {}};
    const std::string t = RenderMetrics({l});
    // The brace limits the search to labelled samples, so the bare metric name may still appear in
    // the text.
    EXPECT_EQ(t.find("kv52_temperature_celsius{"), std::string::npos);
    EXPECT_EQ(t.find("kv52_sensor_error{"), std::string::npos);
    EXPECT_EQ(t.find("kv52_module_temperature_celsius{"), std::string::npos);
    EXPECT_TRUE(Has(t, "kv52_up{module=\"kiln\"} 0"));
}

TEST(Metrics, HistogramIsCumulativeWithInfAndLabelsEscaped) {
    LineView l{"tcp://a\"b\\c", {}, {}};
    // Every bucket gets 3 and the first is then lowered to 1. No bucket holds 4, so the +Inf
    // sample expected below has to agree with durationCount.
    l.stats.bucketCounts.fill(3);
    l.stats.bucketCounts[0] = 1;
    l.stats.durationCount = 4;
    l.stats.durationSum = 0.75;
    const std::string t = RenderMetrics({l});
    const std::string lab = "line=\"tcp://a\\\"b\\\\c\"";
    EXPECT_TRUE(Has(t, "kv52_poll_duration_seconds_bucket{" + lab + ",le=\"0.01\"} 1"));
    EXPECT_TRUE(Has(t, "kv52_poll_duration_seconds_bucket{" + lab + ",le=\"+Inf\"} 4"));
    EXPECT_TRUE(Has(t, "kv52_poll_duration_seconds_sum{" + lab + "} 0.75"));
    EXPECT_TRUE(Has(t, "kv52_poll_duration_seconds_count{" + lab + "} 4"));
    // A raw line break would split a sample in two, so it must become a backslash followed by the
    // letter n.
    EXPECT_EQ(EscapeLabel("a\nb"), "a\\nb");
}

}  // namespace
}  // namespace kv52::daemon::test
