/*
 * Checks the simulator's text output: the JSON state of a model after one register write, and the
 * time-stamped traffic lines.
 */
#include <gtest/gtest.h>

#include "hex.h"
#include "sim/sim_report.h"

namespace kv52::sim {
namespace {

TEST(SimReport, StateHoldsEveryRegister) {
    ModuleModel m(ModelConfig{}, 0);
    ASSERT_TRUE(m.handle(test::Hex("01 06 01 F4 FF F1 49 B0"), 10));
    const std::string j = StateJson(m, 10);
    std::size_t keys = 0;
    // Counts register keys by their opening quote and 0x, so no other JSON string may start that
    // way.
    for (std::size_t at = j.find("\"0x"); at != std::string::npos; at = j.find("\"0x", at + 1)) ++keys;
    EXPECT_EQ(keys, m.snapshot(10).size());
    EXPECT_NE(j.find("\"0x01F4\": 65521"), std::string::npos);
    EXPECT_NE(j.find("\"0x001E\": 1,"), std::string::npos);
    EXPECT_NE(j.find("\"active\": {\"station\": 1, \"baud\": 9600, \"parity\": \"none\", "
                     "\"stop_bits\": \"1.0\"}"),
              std::string::npos);
    // The written FF F1 is 65521 as a raw register but -15 as a signed offset (65521 - 65536).
    EXPECT_NE(j.find("{\"channel\": 1, \"temperature\": " + std::to_string(m.temperature(0, 10) ) +
                     ", \"offset\": -15,"),
              std::string::npos);
    EXPECT_EQ(j.back(), '\n');
}

TEST(SimReport, TrafficLines) {
    EXPECT_EQ(TrafficLine(1'700'000'000'123, "RX", test::Hex("01 03")),
              "2023-11-14T22:13:20.123Z RX 01 03");
    EXPECT_EQ(TrafficNote(5, "reply dropped"), "1970-01-01T00:00:00.005Z -- reply dropped");
}

}  // namespace
}  // namespace kv52::sim
