// The simulator's Modbus TCP side of one client: requests to RTU frames, replies back with the
// request's transaction id, the gateway exception for a unit nobody answers, broadcasts, and
// streams that are not Modbus TCP.
#include "sim/mbap_gateway.h"

#include <gtest/gtest.h>

#include <random>

#include "hex.h"

namespace kv52::sim {
namespace {

using test::Dump;
using test::Hex;

class Gateway : public ::testing::Test {
  protected:
    // Feeds bytes that must be taken; returns the RTU frames for the modules.
    std::vector<Bytes> feed(const Bytes& b) {
        std::vector<Bytes> frames;
        std::string why;
        EXPECT_TRUE(gw.feed(b.data(), b.size(), frames, why)) << why;
        return frames;
    }
    MbapGateway gw;
};

TEST_F(Gateway, ARequestGoesToTheModulesAsRtuAndItsReplyComesBackWithItsTransaction) {
    const auto frames = feed(Hex("12 34 00 00 00 06 01 03 00 1E 00 01"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Dump(frames[0]), "01 03 00 1E 00 01 E4 0C");
    EXPECT_TRUE(gw.take(true).empty());  // nothing yet while the module works
    gw.fromModules(Hex("01 03 02"), false);
    gw.fromModules(Hex("00 01 79 84"), true);
    EXPECT_EQ(Dump(gw.take(false)), "12 34 00 00 00 05 01 03 02 00 01");
    EXPECT_EQ(gw.waiting(), 0u);
}

TEST_F(Gateway, ARequestSplitOverSegmentsIsOneFrame) {
    const Bytes req = Hex("00 07 00 00 00 06 01 03 00 1E 00 01");
    for (std::size_t cut = 1; cut < req.size(); ++cut) {
        MbapGateway g;
        std::vector<Bytes> frames;
        std::string why;
        ASSERT_TRUE(g.feed(req.data(), cut, frames, why));
        EXPECT_TRUE(frames.empty()) << cut;
        ASSERT_TRUE(g.feed(req.data() + cut, req.size() - cut, frames, why));
        EXPECT_EQ(frames.size(), 1u) << cut;
    }
}

TEST_F(Gateway, AUnitNobodyAnswersGetsTargetDeviceFailedToRespond) {
    feed(Hex("00 09 00 00 00 06 07 03 00 1E 00 01"));
    std::vector<std::uint8_t> units;
    EXPECT_EQ(Dump(gw.take(false, &units)), "00 09 00 00 00 03 07 83 0B");
    EXPECT_EQ(units, std::vector<std::uint8_t>{7});
}

TEST_F(Gateway, AWriteToUnitZeroIsABroadcastWithoutReplyAReadIsNot) {
    feed(Hex("00 01 00 00 00 06 00 06 01 F4 00 07"));
    // The module takes address 0 as its own and answers; the client hears nothing of it.
    gw.fromModules(Hex("00 06 01 F4 00 07 89 D7"), true);
    EXPECT_TRUE(gw.take(false).empty());
    feed(Hex("00 02 00 00 00 06 00 03 00 1E 00 01"));
    EXPECT_EQ(Dump(gw.take(false)), "00 02 00 00 00 03 00 83 0B");
}

TEST_F(Gateway, EchoNoiseAndSpoiltBurstsAreNotTakenForTheReply) {
    feed(Hex("00 05 00 00 00 06 01 03 00 1E 00 01"));
    gw.fromModules(Hex("01 03 00 1E 00 01 E4 0C"), true);  // the line's echo
    gw.fromModules(Hex("5A A5 33"), true);                 // noise
    gw.fromModules(Hex("01 03 02 00 01 79 85"), true);     // wrong CRC
    EXPECT_TRUE(gw.take(true).empty());
    gw.fromModules(Hex("01 03 02 00 01 79 84"), true);
    EXPECT_EQ(Dump(gw.take(false)), "00 05 00 00 00 05 01 03 02 00 01");
}

TEST_F(Gateway, PipelinedRequestsAreAnsweredInOrder) {
    const auto frames =
        feed(Hex("00 01 00 00 00 06 01 03 00 1E 00 01 "
                 "00 02 00 00 00 06 02 03 00 1E 00 01 "
                 "00 03 00 00 00 06 01 06 01 F4 00 07"));
    ASSERT_EQ(frames.size(), 3u);
    gw.fromModules(Hex("01 03 02 00 01 79 84"), true);
    // Station 2 never answered: the reply to the request after it says so, and its exception
    // comes in its turn.
    gw.fromModules(Hex("01 06 01 F4 00 07 88 06"), true);
    EXPECT_EQ(Dump(gw.take(false)),
              "00 01 00 00 00 05 01 03 02 00 01 "
              "00 02 00 00 00 03 02 83 0B "
              "00 03 00 00 00 06 01 06 01 F4 00 07");
}

struct Broken {
    const char* name;
    const char* bytes;
};
class NotModbusTcp : public ::testing::TestWithParam<Broken> {};

TEST_P(NotModbusTcp, TheClientIsDropped) {
    MbapGateway gw;
    const Bytes b = Hex(GetParam().bytes);
    std::vector<Bytes> frames;
    std::string why;
    EXPECT_FALSE(gw.feed(b.data(), b.size(), frames, why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(frames.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, NotModbusTcp,
    ::testing::Values(Broken{"ProtocolOne", "00 01 00 01 00 06 01 03 00 1E 00 01"},
                      Broken{"ProtocolKnownEarly", "00 01 12 34"},
                      Broken{"LengthOver260", "00 01 00 00 01 05 01"},
                      Broken{"LengthHuge", "00 01 00 00 FF FF 01"},
                      Broken{"LengthWithoutPdu", "00 01 00 00 00 01 01"},
                      Broken{"PlainText", "47 45 54 20 2F 20 48 54 54 50 2F 31 2E 30 0D 0A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Gateway, AClientThatNeverReadsCannotPileUpRequests) {
    Bytes many;
    for (std::size_t i = 0; i <= MbapGateway::kMaxWaiting; ++i) {
        const Bytes one = Hex("00 01 00 00 00 06 01 03 00 1E 00 01");
        many.insert(many.end(), one.begin(), one.end());
    }
    std::vector<Bytes> frames;
    std::string why;
    EXPECT_FALSE(gw.feed(many.data(), many.size(), frames, why));
    EXPECT_EQ(frames.size(), MbapGateway::kMaxWaiting);
}

TEST(GatewayAnyBytes, NeverCrashesAndEveryFrameIsWhole) {
    std::mt19937 rng(52);
    for (int run = 0; run < 2000; ++run) {
        MbapGateway gw;
        Bytes b(rng() % 300);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (b.size() > 6 && run % 2) b[2] = b[3] = 0;  // protocol 0 half the time
        std::vector<Bytes> frames;
        std::string why;
        gw.feed(b.data(), b.size(), frames, why);
        for (const Bytes& f : frames) EXPECT_GE(f.size(), 4u);
        gw.fromModules(b, run % 3 == 0);
        gw.take(run % 2 == 0);
    }
}

}  // namespace
}  // namespace kv52::sim
