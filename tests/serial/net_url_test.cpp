#include "serial/net_url.h"

#include <gtest/gtest.h>

#include <string>

namespace kv52::net {
namespace {

struct Good {
    const char* text;
    Scheme scheme;
    const char* host;
    int port;
    // Stays 0 when the text names no rate.
    long baud;
    // Stays -1 when the text names no unit, because 0 is a valid unit: ?unit=0 must give 0 and not
    // look absent.
    int unit;
};

class NetUrlGood : public ::testing::TestWithParam<Good> {};

TEST_P(NetUrlGood, ReadsEveryPartAndWritesItBack) {
    const Good& g = GetParam();
    std::string error;
    const auto url = ParseNetUrl(g.text, &error);
    ASSERT_TRUE(url) << g.text << ": " << error;
    EXPECT_EQ(url->scheme, g.scheme);
    EXPECT_EQ(url->host, g.host);
    EXPECT_EQ(url->port, g.port);
    EXPECT_EQ(url->baud, g.baud);
    EXPECT_EQ(url->unit, g.unit);
    const auto again = ParseNetUrl(ToString(*url));
    ASSERT_TRUE(again) << ToString(*url);
    EXPECT_EQ(ToString(*again), ToString(*url));
}

INSTANTIATE_TEST_SUITE_P(
    Urls, NetUrlGood,
    ::testing::Values(Good{"tcp://127.0.0.1:4001", Scheme::Tcp, "127.0.0.1", 4001, 0, -1},
                      Good{"tcp://serial-server.plant.local:1", Scheme::Tcp,
                           "serial-server.plant.local", 1, 0, -1},
                      Good{"tcp://host:65535?baud=19200", Scheme::Tcp, "host", 65535, 19200, -1},
                      Good{"rfc2217://10.0.0.7:2217", Scheme::Rfc2217, "10.0.0.7", 2217, 0, -1},
                      Good{"modbus-tcp://gw:502", Scheme::ModbusTcp, "gw", 502, 0, -1},
                      Good{"modbus-tcp://gw:502?unit=0", Scheme::ModbusTcp, "gw", 502, 0, 0},
                      Good{"modbus-tcp://gw:502?unit=255&baud=115200", Scheme::ModbusTcp, "gw", 502,
                           115200, 255},
                      Good{"tcp://[::1]:5020", Scheme::Tcp, "::1", 5020, 0, -1},
                      Good{"rfc2217://[fe80::1:2]:23", Scheme::Rfc2217, "fe80::1:2", 23, 0, -1},
                      Good{"tcp://h:502?", Scheme::Tcp, "h", 502, 0, -1}));

struct Bad {
    const char* text;
    const char* says;  // the part of the message that names what is wrong
};

class NetUrlBad : public ::testing::TestWithParam<Bad> {};

TEST_P(NetUrlBad, IsRefusedNamingThePart) {
    const Bad& b = GetParam();
    std::string error;
    EXPECT_FALSE(ParseNetUrl(b.text, &error)) << b.text;
    // A substring is enough, so the rest of the wording can change without touching the table.
    EXPECT_NE(error.find(b.says), std::string::npos) << b.text << " -> " << error;
}

// The rows sit close to the accepted limits: port 0 and 65536 against 1 and 65535 above, unit 256
// against 255. Parameters also depend on the scheme: baud is refused for rfc2217, and unit for
// tcp. The last row wants a control character shown escaped in the message.
INSTANTIATE_TEST_SUITE_P(
    Urls, NetUrlBad,
    ::testing::Values(
        Bad{"http://h:80", "bad scheme \"http\""}, Bad{"://h:80", "bad scheme"},
        Bad{"TCP://h:80", "bad scheme"}, Bad{"tcp://:502", "no host"},
        Bad{"tcp://h_x:502", "bad host"}, Bad{"tcp://-h:502", "bad host"},
        Bad{"tcp://h..x:502", "bad host"}, Bad{"tcp://h x:502", "bad host"},
        Bad{"tcp://user@h:502", "bad host"}, Bad{"tcp://::1:502", "bad host"},
        Bad{"tcp://[::1:502", "bad host"}, Bad{"tcp://[zz]:502", "bad host"},
        Bad{"tcp://h", "no port"}, Bad{"tcp://h:", "bad port"}, Bad{"tcp://h:0", "bad port"},
        Bad{"tcp://h:65536", "bad port"}, Bad{"tcp://h:+5", "bad port"},
        Bad{"tcp://h:50x", "bad port"}, Bad{"tcp://h:99999999999999999999", "bad port"},
        Bad{"tcp://h:502/x", "unexpected path"}, Bad{"tcp://h:502?baud=43000", "bad baud"},
        Bad{"tcp://h:502?baud=", "bad baud"}, Bad{"tcp://h:502?baud=9600&baud=9600", "named twice"},
        Bad{"rfc2217://h:23?baud=9600", "bad parameter \"baud\""},
        Bad{"tcp://h:502?unit=1", "bad parameter \"unit\""},
        Bad{"modbus-tcp://h:502?unit=256", "bad unit"},
        Bad{"modbus-tcp://h:502?unit=-1", "bad unit"},
        Bad{"modbus-tcp://h:502?speed=1", "unknown parameter \"speed\""},
        Bad{"tcp://h\x01:502", "\\x01"}));

TEST(NetUrl, OnlyTextWithASchemeSeparatorIsMeantAsAUrl) {
    EXPECT_TRUE(LooksLikeUrl("tcp://h:1"));
    EXPECT_TRUE(LooksLikeUrl("ftp://h"));
    EXPECT_FALSE(LooksLikeUrl("/dev/ttyUSB0"));
    EXPECT_FALSE(LooksLikeUrl("COM3"));
}

}  // namespace
}  // namespace kv52::net
