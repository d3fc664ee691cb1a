// The Modbus TCP server's rules for a request: what goes to the line, what is answered at once
// with which exception, and how the line's verdict becomes the answer.
#include "daemon/modbus_server.h"

#include <gtest/gtest.h>

namespace kv52::daemon::test {
namespace {

struct Case {
    const char* what;
    Bytes pdu;
    std::optional<int> station;  // the module behind the unit, none for unit 0 or unknown
    bool allowWrites;
    int exception;  // -1: passed to the line
};

// clang-format off
const Case kCases[] = {
    {"read", {0x03, 0x00, 0x28, 0x00, 0x20}, 5, false, -1},
    {"read 125", {0x03, 0x00, 0x00, 0x00, 0x7D}, 5, false, -1},
    {"read 126", {0x03, 0x00, 0x00, 0x00, 0x7E}, 5, false, 0x03},
    {"read 0", {0x03, 0x00, 0x00, 0x00, 0x00}, 5, false, 0x03},
    {"read short", {0x03, 0x00, 0x00, 0x00}, 5, false, 0x03},
    {"unknown unit", {0x03, 0x00, 0x28, 0x00, 0x20}, std::nullopt, true, 0x0A},
    {"write single not allowed", {0x06, 0x01, 0xF4, 0x00, 0x05}, 5, false, 0x01},
    {"write single allowed", {0x06, 0x01, 0xF4, 0x00, 0x05}, 5, true, -1},
    {"write station", {0x06, 0x00, 0x1E, 0x00, 0x05}, 5, true, 0x01},
    {"write baud", {0x06, 0x00, 0x1F, 0x00, 0x05}, 5, true, 0x01},
    {"write stop", {0x06, 0x00, 0x22, 0x00, 0x00}, 5, true, 0x01},
    {"write parity", {0x06, 0x00, 0x23, 0x00, 0x00}, 5, true, 0x01},
    {"restart", {0x06, 0x00, 0x25, 0x55, 0xAA}, 5, true, 0x01},
    {"communication reset", {0x06, 0x01, 0x09, 0xA5, 0x5A}, 5, true, 0x01},
    {"write multiple not allowed", {0x10, 0x01, 0xF4, 0x00, 0x01, 0x02, 0x00, 0x05}, 5, false, 0x01},
    {"write multiple allowed", {0x10, 0x01, 0xF4, 0x00, 0x01, 0x02, 0x00, 0x05}, 5, true, -1},
    {"write multiple over the station", {0x10, 0x00, 0x1D, 0x00, 0x02, 0x04, 0, 0, 0, 1}, 5, true, 0x01},
    {"write multiple over the reset", {0x10, 0x01, 0x08, 0x00, 0x02, 0x04, 0, 0, 0xA5, 0x5A}, 5, true, 0x01},
    {"write multiple count and bytes differ", {0x10, 0x01, 0xF4, 0x00, 0x02, 0x02, 0x00, 0x05}, 5, true, 0x03},
    {"write multiple cut short", {0x10, 0x01, 0xF4, 0x00, 0x02, 0x04, 0x00, 0x05}, 5, true, 0x03},
    {"read input registers", {0x04, 0x00, 0x00, 0x00, 0x01}, 5, true, 0x01},
    {"diagnostics", {0x08, 0x00, 0x00, 0x12, 0x34}, 5, true, 0x01},
};
// clang-format on

class Requests : public ::testing::TestWithParam<Case> {};

TEST_P(Requests, GoToTheLineOrAreAnsweredAtOnce) {
    const Case& c = GetParam();
    net::mbap::Frame f;
    f.transaction = 7;
    f.unit = 9;
    f.pdu = c.pdu;
    const Decision d = Decide(f, c.station, c.allowWrites);
    if (c.exception < 0) {
        ASSERT_FALSE(d.answer);
        Bytes want{static_cast<std::uint8_t>(*c.station)};
        want.insert(want.end(), c.pdu.begin(), c.pdu.end());
        EXPECT_EQ(d.payload, want);
    } else {
        ASSERT_TRUE(d.answer);
        EXPECT_EQ(*d.answer, (Bytes{static_cast<std::uint8_t>(c.pdu[0] | 0x80),
                                    static_cast<std::uint8_t>(c.exception)}));
    }
}

INSTANTIATE_TEST_SUITE_P(Gateway, Requests, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             std::string n;
                             for (const char* p = i.param.what; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST(Answers, LineVerdictsBecomeGatewayAnswers) {
    rtu::Reply ok;
    ok.outcome = rtu::Outcome::Ok;
    ok.frame = codec::AppendCRC({0x05, 0x03, 0x02, 0x01, 0x02});
    EXPECT_EQ(AnswerPdu(0x03, ok), (Bytes{0x03, 0x02, 0x01, 0x02}));
    rtu::Reply ex;
    ex.outcome = rtu::Outcome::Exception;
    ex.frame = codec::AppendCRC({0x05, 0x83, 0x02});
    EXPECT_EQ(AnswerPdu(0x03, ex), (Bytes{0x83, 0x02}));  // the module's own exception
    rtu::Reply none;
    none.outcome = rtu::Outcome::NoReply;
    EXPECT_EQ(AnswerPdu(0x03, none), (Bytes{0x83, 0x0B}));
    none.outcome = rtu::Outcome::BadReply;
    EXPECT_EQ(AnswerPdu(0x10, none), (Bytes{0x90, 0x0B}));
    none.outcome = rtu::Outcome::PortError;
    EXPECT_EQ(AnswerPdu(0x06, none), (Bytes{0x86, 0x0A}));
    EXPECT_EQ(MbapFrame(0x1234, 7, {0x83, 0x0B}), (Bytes{0x12, 0x34, 0, 0, 0, 3, 7, 0x83, 0x0B}));
}

}  // namespace
}  // namespace kv52::daemon::test
