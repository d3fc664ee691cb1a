// The simulator's Modbus TCP side of one client: requests to RTU frames one at a time, replies
// back with the request's transaction id, the gateway exception for a unit nobody answers,
// broadcasts, and streams that are not Modbus TCP.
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
    void feed(const Bytes& b) {
        std::string why;
        EXPECT_TRUE(gw.feed(b.data(), b.size(), why)) << why;
    }
    // The next frame the modules get, as a dump; "" when none is due.
    std::string next() {
        const auto f = gw.nextForModules();
        return f ? Dump(*f) : "";
    }
    MbapGateway gw;
};

TEST_F(Gateway, ARequestGoesToTheModulesAsRtuAndItsReplyComesBackWithItsTransaction) {
    feed(Hex("12 34 00 00 00 06 01 03 00 1E 00 01"));
    EXPECT_EQ(next(), "01 03 00 1E 00 01 E4 0C");
    EXPECT_TRUE(gw.take(true).empty());  // nothing yet while the module works
    gw.fromModules(Hex("01 03 02"), false);
    gw.fromModules(Hex("00 01 79 84"), true);
    EXPECT_EQ(Dump(gw.take(false)), "12 34 00 00 00 05 01 03 02 00 01");
    EXPECT_EQ(gw.waiting(), 0u);
    EXPECT_EQ(next(), "");
}

TEST_F(Gateway, ARequestSplitOverSegmentsIsOneFrame) {
    const Bytes req = Hex("00 07 00 00 00 06 01 03 00 1E 00 01");
    for (std::size_t cut = 1; cut < req.size(); ++cut) {
        MbapGateway g;
        std::string why;
        ASSERT_TRUE(g.feed(req.data(), cut, why));
        EXPECT_FALSE(g.nextForModules()) << cut;
        ASSERT_TRUE(g.feed(req.data() + cut, req.size() - cut, why));
        EXPECT_TRUE(g.nextForModules()) << cut;
    }
}

TEST_F(Gateway, AUnitNobodyAnswersGetsTargetDeviceFailedToRespond) {
    feed(Hex("00 09 00 00 00 06 07 03 00 1E 00 01"));
    // Not before the modules have had the request.
    EXPECT_TRUE(gw.take(false).empty());
    EXPECT_NE(next(), "");
    std::vector<std::uint8_t> units;
    EXPECT_EQ(Dump(gw.take(false, &units)), "00 09 00 00 00 03 07 83 0B");
    EXPECT_EQ(units, std::vector<std::uint8_t>{7});
}

TEST_F(Gateway, AWriteToUnitZeroIsABroadcastWithoutReplyAReadIsNot) {
    feed(Hex("00 01 00 00 00 06 00 06 01 F4 00 07"));
    EXPECT_EQ(next(), "00 06 01 F4 00 07 89 D7");
    // The module takes address 0 as its own and answers; the client hears nothing of it.
    gw.fromModules(Hex("00 06 01 F4 00 07 89 D7"), true);
    EXPECT_TRUE(gw.take(false).empty());
    feed(Hex("00 02 00 00 00 06 00 03 00 1E 00 01"));
    next();
    EXPECT_EQ(Dump(gw.take(false)), "00 02 00 00 00 03 00 83 0B");
}

TEST_F(Gateway, EchoNoiseAndSpoiltBurstsAreNotTakenForTheReply) {
    feed(Hex("00 05 00 00 00 06 01 03 00 1E 00 01"));
    next();
    gw.fromModules(Hex("01 03 00 1E 00 01 E4 0C"), true);  // the line's echo
    gw.fromModules(Hex("5A A5 33"), true);                 // noise
    gw.fromModules(Hex("01 03 02 00 01 79 85"), true);     // wrong CRC
    EXPECT_TRUE(gw.take(true).empty());
    gw.fromModules(Hex("01 03 02 00 01 79 84"), true);
    EXPECT_EQ(Dump(gw.take(false)), "00 05 00 00 00 05 01 03 02 00 01");
}

TEST_F(Gateway, PipelinedRequestsGoOneAtATimeAndAreAnsweredInOrder) {
    feed(
        Hex("00 01 00 00 00 06 01 03 00 1E 00 01 "
            "00 02 00 00 00 06 02 03 00 1E 00 01 "
            "00 03 00 00 00 06 01 06 01 F4 00 07"));
    EXPECT_EQ(gw.waiting(), 3u);
    EXPECT_EQ(next(), "01 03 00 1E 00 01 E4 0C");
    EXPECT_EQ(next(), "");  // not while the first is open
    gw.fromModules(Hex("01 03 02 00 01 79 84"), true);
    EXPECT_EQ(Dump(gw.take(false)), "00 01 00 00 00 05 01 03 02 00 01");
    EXPECT_EQ(next(), "02 03 00 1E 00 01 E4 3F");
    // A late reply to the first request is no answer to the second.
    gw.fromModules(Hex("01 03 02 00 01 79 84"), true);
    EXPECT_EQ(Dump(gw.take(false)), "00 02 00 00 00 03 02 83 0B");
    EXPECT_EQ(next(), "01 06 01 F4 00 07 88 06");
    gw.fromModules(Hex("01 06 01 F4 00 07 88 06"), true);
    EXPECT_EQ(Dump(gw.take(false)), "00 03 00 00 00 06 01 06 01 F4 00 07");
}

struct Broken {
    const char* name;
    const char* bytes;
};
class NotModbusTcp : public ::testing::TestWithParam<Broken> {};

TEST_P(NotModbusTcp, TheClientIsDropped) {
    MbapGateway gw;
    const Bytes b = Hex(GetParam().bytes);
    std::string why;
    EXPECT_FALSE(gw.feed(b.data(), b.size(), why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(gw.broken(), why);
    EXPECT_FALSE(gw.nextForModules());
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

TEST_F(Gateway, ManyRequestsAheadWaitInTheStreamAndAreAllAnswered) {
    const std::size_t n = MbapGateway::kMaxWaiting + 8;
    Bytes many;
    for (std::size_t i = 0; i < n; ++i) {
        const Bytes one = Hex("00 00 00 00 00 06 01 03 00 1E 00 01");
        many.insert(many.end(), one.begin(), one.end());
        many[many.size() - 11] = static_cast<std::uint8_t>(i);  // the transaction's low byte
    }
    feed(many);
    EXPECT_EQ(gw.waiting(), MbapGateway::kMaxWaiting);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_NE(next(), "") << i;
        gw.fromModules(Hex("01 03 02 00 01 79 84"), true);
        const Bytes reply = gw.take(false);
        ASSERT_EQ(reply.size(), 11u) << i;
        EXPECT_EQ(reply[1], i) << "transactions answered in order";
    }
    EXPECT_EQ(gw.waiting(), 0u);
    // A late break in the stream is found when the requests before it have gone.
    Bytes late(many.begin(), many.begin() + 12 * (MbapGateway::kMaxWaiting + 1));
    const Bytes bad = Hex("00 01 00 07 00 06 01 03 00 1E 00 01");
    late.insert(late.end(), bad.begin(), bad.end());
    MbapGateway g;
    std::string why;
    EXPECT_TRUE(g.feed(late.data(), late.size(), why));
    while (g.broken().empty() && g.nextForModules()) g.take(false);
    EXPECT_FALSE(g.broken().empty());
}

TEST(GatewayAnyBytes, NeverCrashesAndEveryFrameIsWhole) {
    std::mt19937 rng(52);
    for (int run = 0; run < 2000; ++run) {
        MbapGateway gw;
        Bytes b(rng() % 300);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (b.size() > 6 && run % 2) b[2] = b[3] = 0;  // protocol 0 half the time
        std::string why;
        gw.feed(b.data(), b.size(), why);
        while (const auto f = gw.nextForModules()) {
            EXPECT_GE(f->size(), 4u);
            gw.fromModules(b, run % 3 == 0);
            gw.take(run % 2 == 0);
            gw.take(false);
        }
        EXPECT_EQ(gw.waiting(), 0u);
    }
}

}  // namespace
}  // namespace kv52::sim
