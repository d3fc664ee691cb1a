// The Modbus TCP server's rules for a request: what goes to the line, what is answered at once
// with which exception, and how the line's verdict becomes the answer; its idle time-out in
// injected time.
#include "daemon/modbus_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "row_name.h"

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
    {"write multiple beyond what is allowed", {0x10, 0x02, 0x13, 0x00, 0x02, 0x04, 0, 0, 0, 1}, 5, true, 0x01},
    {"write single cut short", {0x06, 0x01, 0xF4, 0x00}, 5, true, 0x03},
    {"write multiple past the last register", {0x10, 0xFF, 0xFF, 0x00, 0x02, 0x04, 0, 5, 0, 6}, 5, true, 0x02},
    {"read past the last register", {0x03, 0xFF, 0xFF, 0x00, 0x02}, 5, false, 0x02},
    {"read input registers", {0x04, 0x00, 0x00, 0x00, 0x01}, 5, true, 0x01},
    {"diagnostics", {0x08, 0x00, 0x00, 0x12, 0x34}, 5, true, 0x01},
};
// clang-format on

class Requests : public ::testing::TestWithParam<Case> {};

TEST_P(Requests, GoToTheLineOrAreAnsweredAtOnce) {
    const Case& c = GetParam();
    rtu::mbap::Frame f;
    f.transaction = 7;
    f.unit = 9;
    f.pdu = c.pdu;
    // Writes allowed: the offsets of the module (a policy's word for the registers).
    const WriteCheck offsets = [&](std::uint16_t start, std::uint16_t count) {
        return c.allowWrites && start >= 0x01F4 && start + count <= 0x01F4 + 32
                   ? std::string()
                   : std::string("not allowed");
    };
    std::string refused;
    const Decision d = Decide(f, c.station, offsets, &refused);
    EXPECT_EQ(refused.empty(), c.exception != 0x01 || (c.pdu[0] != 0x06 && c.pdu[0] != 0x10));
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
                         RowName<Case>);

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
}

// A tick counter the test moves, read by the server's own thread.
class SetTicks final : public ITickCounter {
  public:
    explicit SetTicks(std::uint32_t t) : m_t(t) {}
    std::uint32_t GetTickCount() override { return m_t.load(); }
    void advance(std::uint32_t ms) { m_t += ms; }

  private:
    std::atomic<std::uint32_t> m_t;
};

int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A client of the server, with a deadline on every read so a test never hangs.
class Client {
  public:
    explicit Client(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // A read of a unit nobody has: the server answers it at once (exception 0A). True when the
    // answer came.
    bool ask() {
        const std::uint8_t req[] = {0, 1, 0, 0, 0, 6, 9, 3, 0, 0x1E, 0, 1};
        if (::send(m_fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req))
            return false;
        std::uint8_t reply[9];
        std::size_t got = 0;
        while (got < sizeof reply) {
            const ssize_t n = ::recv(m_fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return reply[7] == 0x83 && reply[8] == 0x0A;
    }
    // Waits until the server closes the connection (true), or the deadline passes.
    bool closedByServer() {
        std::uint8_t b;
        return ::recv(m_fd, &b, 1, 0) == 0;
    }

  private:
    int m_fd;
    bool m_connected = false;
};

// A client that sends nothing for the idle time-out is closed; each request starts the time-out
// again. The server's clock is the injected one, just before its 32-bit wrap.
TEST(Idle, AQuietClientIsClosedAfterTheIdleTimeOutFromItsLastRequest) {
    SetTicks ticks(0xFFFF0000u);
    ModbusTcpConfig config;
    config.listen = {"127.0.0.1", FreePort()};
    config.idleTimeout = 60;
    ModbusServer server(config, {}, ticks, nullptr);
    ASSERT_EQ(server.start(), "");
    Client a(config.listen.port), b(config.listen.port);
    ASSERT_TRUE(a.connected() && b.connected());
    ASSERT_TRUE(a.ask());  // both accepted at this tick
    ASSERT_TRUE(b.ask());

    ticks.advance(59000);
    EXPECT_TRUE(a.ask());  // open after 59 s; its time-out starts again
    ticks.advance(1001);
    EXPECT_TRUE(b.closedByServer());  // 60.001 s after its request
    EXPECT_TRUE(a.ask());             // 1 s after its last
    ticks.advance(60001);
    EXPECT_TRUE(a.closedByServer());
    server.stop();
}

}  // namespace
}  // namespace kv52::daemon::test
