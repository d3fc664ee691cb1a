// The network lines against a peer written here: what reaches the wire, what the link reads
// back, and every way a connection or a server can fail.
#include "serial/sio_net.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "codec/codec.h"
#include "platform/virtual_time.h"
#include "rtu/mbap.h"
#include "serial/sio_net_telnet.h"
#include "serial/sio_system.h"
#include "socket_peer.h"
#include "wire/line.h"

namespace kv52 {
namespace {

using test::SocketPeer;
namespace tn = net::telnet;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 5;

std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads until `n` bytes came or two seconds passed.
std::vector<std::uint8_t> ReadLink(ISerialLib& lib, std::size_t n, int* error = nullptr) {
    std::vector<std::uint8_t> out;
    const auto end = Clock::now() + std::chrono::seconds(2);
    std::uint8_t buf[256];
    while (out.size() < n && Clock::now() < end) {
        const int r = lib.sio_read(kPort, buf, sizeof buf);
        if (r < 0) {
            if (error) *error = r;
            break;
        }
        out.insert(out.end(), buf, buf + r);
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
}

NetSerialLib::Options Quick() {
    NetSerialLib::Options o;
    o.connectTimeoutMs = 2000;
    o.negotiateTimeoutMs = 300;
    return o;
}

std::unique_ptr<NetSerialLib> LibFor(const std::string& url) {
    return std::make_unique<NetSerialLib>(PortTable({{kPort, url}}), Quick());
}

std::string LastError(const ISerialLib& lib) {
    const auto info = NetLineOf(lib, kPort);
    return info ? info->lastError : "";
}

const Bytes kRequest = codec::AppendCRC({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
const Bytes kReply = codec::AppendCRC({0x01, 0x03, 0x04, 0x00, 0x01, 0xFF, 0x0D});

// --- tcp:// ---

TEST(TcpLine, PassesFramesBothWaysAndDropsStaleBytes) {
    Bytes seen;
    SocketPeer peer([&](int fd) {
        SocketPeer::Write(fd, {0xAA, 0xBB});  // left over on the server before we came
        seen = SocketPeer::ReadExactly(fd, kRequest.size());
        SocketPeer::Write(fd, Bytes(kReply.begin(), kReply.begin() + 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SocketPeer::Write(fd, Bytes(kReply.begin() + 3, kReply.end()));
        SocketPeer::AwaitClose(fd);
    });
    auto lib = LibFor(peer.url("tcp"));
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK) << LastError(*lib);
    ASSERT_EQ(lib->sio_write(kPort, kRequest.data(), static_cast<int>(kRequest.size())),
              static_cast<int>(kRequest.size()));
    EXPECT_EQ(ReadLink(*lib, kReply.size()), kReply);
    EXPECT_EQ(lib->sio_close(kPort), SIO_OK);
    EXPECT_EQ(seen, kRequest);
}

TEST(TcpLine, ServerThatHangsUpMidReplyIsAPortErrorFromThenOn) {
    SocketPeer peer([&](int fd) {
        SocketPeer::ReadExactly(fd, kRequest.size());
        SocketPeer::Write(fd, Bytes(kReply.begin(), kReply.begin() + 4));
    });
    auto lib = LibFor(peer.url("tcp"));
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK);
    lib->sio_write(kPort, kRequest.data(), static_cast<int>(kRequest.size()));
    int error = 0;
    const auto got = ReadLink(*lib, 99, &error);
    EXPECT_EQ(got, Bytes(kReply.begin(), kReply.begin() + 4));  // what came is still read
    EXPECT_EQ(error, SIO_IOERROR);
    EXPECT_NE(LastError(*lib).find("closed the connection"), std::string::npos);
    std::uint8_t b;
    EXPECT_EQ(lib->sio_read(kPort, &b, 1), SIO_IOERROR);
    EXPECT_EQ(lib->sio_write(kPort, kRequest.data(), 8), SIO_IOERROR);
    EXPECT_EQ(lib->sio_close(kPort), SIO_OK);
}

TEST(TcpLine, ServerTurningASecondClientAwayWithTextIsABusyPort) {
    SocketPeer peer([](int fd) {
        const std::string text = "Port already in use\r\n";
        SocketPeer::Write(fd, Bytes(text.begin(), text.end()));
    });
    auto lib = LibFor(peer.url("tcp"));
    EXPECT_EQ(lib->sio_open(kPort), SIO_BUSY);
    EXPECT_NE(LastError(*lib).find("Port already in use"), std::string::npos) << LastError(*lib);
}

// ser2net turns a second client away with a line and a reset right after taking the
// connection (over telnet it first agrees to the options as for any client): the reset may
// overtake our connect, our first request or our first read. Each way round, the open fails
// as a busy port with the server's words, or names the reset.
TEST(NetLine, AServerThatSaysWhyAndResetsAtOnceIsNamedWhicheverComesFirst) {
    const Bytes agreement =
        Cat({tn::Negotiate(tn::WILL, tn::kBinary), tn::Negotiate(tn::DO, tn::kBinary),
             tn::Negotiate(tn::DO, tn::kComPort)});
    for (const auto& [scheme, first] :
         {std::pair<const char*, Bytes>{"tcp", {}}, std::pair<const char*, Bytes>{"rfc2217", {}},
          std::pair<const char*, Bytes>{"rfc2217", agreement}}) {
        SocketPeer peer([&first = first](int fd) {
            const std::string text = "Port already in use\r\n";
            SocketPeer::Write(fd, Cat({first, Bytes(text.begin(), text.end())}));
            const linger abort{1, 0};  // close with a reset
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        });
        for (int i = 0; i < 20; ++i) {
            auto lib = LibFor(peer.url(scheme));
            const int r = lib->sio_open(kPort);
            const std::string said = LastError(*lib);
            if (r == SIO_BUSY)
                EXPECT_NE(said.find("\"Port already in use\"): another client holds the line"),
                          std::string::npos)
                    << scheme << ": " << said;
            else
                EXPECT_NE(said.find("reset the connection at once"), std::string::npos)
                    << scheme << ": " << r << " " << said;
        }
    }
}

struct OpenFailure {
    const char* name;
    std::string url;
    int result;
    const char* says;
};

class OpenFailures : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailures, FailWithinSecondsAndSayWhy) {
    const auto& f = GetParam();
    auto lib = LibFor(f.url);
    const auto t0 = Clock::now();
    EXPECT_EQ(lib->sio_open(kPort), f.result);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    EXPECT_NE(LastError(*lib).find(f.says), std::string::npos) << LastError(*lib);
}

int ClosedPort() {
    int port = 0;
    {
        SocketPeer peer([](int) {});
        port = peer.port();
    }
    return port;
}

INSTANTIATE_TEST_SUITE_P(
    Net, OpenFailures,
    ::testing::Values(OpenFailure{"refused", "tcp://127.0.0.1:" + std::to_string(ClosedPort()),
                                  SIO_OPENFAIL, "connection refused"},
                      OpenFailure{"unknown_name", "modbus-tcp://no-such-host.invalid:502",
                                  SIO_NODEVICE, "does not resolve"},
                      OpenFailure{"bad_url", "tcp://h:0", SIO_BADPARM, "bad port"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- rfc2217:// ---

// A COM-port server: agrees to the options, answers every setting with `answer(command,
// value)`, and sends `dataToClient` (raw telnet bytes) once the line is set.
struct ComPortServer {
    std::function<Bytes(std::uint8_t, const Bytes&)> answer = [](std::uint8_t, const Bytes& v) {
        return v;
    };
    bool refuseComPort = false;
    bool silent = false;
    bool dataWithPurgeAnswer = false;   // dataToClient in the same write as the purge's answer
    std::vector<tn::Command> received;  // every command the client sent
    Bytes data;                         // data bytes from the client, unescaped
    Bytes dataToClient;
    Bytes answerData;             // sent once `answerAfter` data bytes came from the client
    std::size_t answerAfter = 0;  // 0: none

    void operator()(int fd) {
        tn::Decoder d;
        bool sentData = false, answered = false;
        if (!silent) {
            // What a server says first: it offers to echo (declined by the client), and sends
            // a modem-state notification before anyone asked.
            SocketPeer::Write(
                fd, Cat({tn::Negotiate(tn::WILL, 1),
                         tn::ComPort(tn::kServerOffset + tn::kNotifyModemState, {0x30})}));
        }
        while (true) {
            const auto bytes = SocketPeer::Read(fd, 512);
            if (bytes.empty()) return;
            std::vector<tn::Command> cmds;
            d.feed(bytes.data(), bytes.size(), data, cmds);
            if (answerAfter > 0 && !answered && data.size() >= answerAfter) {
                answered = true;
                SocketPeer::Write(fd, tn::Escape(answerData.data(), answerData.size()));
            }
            for (const auto& c : cmds) {
                received.push_back(c);
                if (silent) continue;
                if (c.verb == tn::WILL && c.option == tn::kComPort)
                    SocketPeer::Write(fd, tn::Negotiate(refuseComPort ? tn::DONT : tn::DO, 44));
                if (c.verb == tn::WILL && c.option == tn::kBinary)
                    SocketPeer::Write(fd, tn::Negotiate(tn::DO, tn::kBinary));
                if (c.verb == tn::DO && c.option == tn::kBinary)
                    SocketPeer::Write(fd, tn::Negotiate(tn::WILL, tn::kBinary));
                if (c.verb == tn::SB && c.option == tn::kComPort && !c.sub.empty()) {
                    const Bytes value(c.sub.begin() + 1, c.sub.end());
                    const Bytes reply =
                        tn::ComPort(static_cast<std::uint8_t>(c.sub[0] + tn::kServerOffset),
                                    answer(c.sub[0], value));
                    if (c.sub[0] == tn::kPurgeData && dataWithPurgeAnswer) {
                        sentData = true;
                        SocketPeer::Write(fd, Cat({reply, dataToClient}));
                        continue;
                    }
                    SocketPeer::Write(fd, reply);
                    if (c.sub[0] == tn::kPurgeData && !sentData && !dataToClient.empty()) {
                        sentData = true;
                        // Byte by byte, so every sequence is split across reads.
                        for (const auto b : dataToClient) SocketPeer::Write(fd, {b});
                    }
                }
            }
        }
    }
    std::vector<Bytes> comPortCommands() const {
        std::vector<Bytes> out;
        for (const auto& c : received)
            if (c.verb == tn::SB && c.option == tn::kComPort) out.push_back(c.sub);
        return out;
    }
};

TEST(Rfc2217Line, SetsTheFarEndsLineAndPassesFramesEscapedBothWays) {
    ComPortServer server;
    const Bytes withIac = codec::AppendCRC({0x01, 0x06, 0x00, 0xFF, 0x0D, 0xFF});
    // The reply with its 0xFF doubled, a line-state notification in the middle.
    server.dataToClient = Cat({tn::Escape(withIac.data(), 3),
                               tn::ComPort(tn::kServerOffset + tn::kNotifyLineState, {0x60}),
                               tn::Escape(withIac.data() + 3, withIac.size() - 3)});
    auto peer = std::make_unique<SocketPeer>([&](int fd) { server(fd); });
    auto lib = LibFor(peer->url("rfc2217"));
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK) << LastError(*lib);
    ASSERT_EQ(lib->sio_ioctl(kPort, BAUD_19200, P_EVEN | BIT_8 | STOP_2), SIO_OK)
        << LastError(*lib);
    EXPECT_EQ(lib->sio_getbaud(kPort), 19200);
    EXPECT_EQ(lib->sio_DTR(kPort, 1), SIO_OK);  // never sent, never required
    EXPECT_EQ(ReadLink(*lib, withIac.size()), withIac);
    ASSERT_EQ(lib->sio_write(kPort, withIac.data(), static_cast<int>(withIac.size())),
              static_cast<int>(withIac.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lib->sio_close(kPort);
    peer.reset();  // the server's thread has ended: `server` is safe to read

    const std::vector<Bytes> expected = {{tn::kSetBaudRate, 0x00, 0x00, 0x4B, 0x00},
                                         {tn::kSetDataSize, 8},
                                         {tn::kSetParity, 3},
                                         {tn::kSetStopSize, 2},
                                         {tn::kSetControl, 1},
                                         {tn::kPurgeData, 3}};
    EXPECT_EQ(server.comPortCommands(), expected);
    EXPECT_EQ(server.data, withIac);
    bool declinedEcho = false;
    for (const auto& c : server.received)
        if (c.verb == tn::DONT && c.option == 1) declinedEcho = true;
    EXPECT_TRUE(declinedEcho);
}

// Bytes the far end sends after the purge are no stale bytes, even when they come in the same
// read as the purge's answer.
TEST(Rfc2217Line, KeepsDataThatFollowsThePurgesAnswerInTheSameRead) {
    ComPortServer server;
    server.dataWithPurgeAnswer = true;
    server.dataToClient = tn::Escape(kReply.data(), kReply.size());
    auto peer = std::make_unique<SocketPeer>([&](int fd) { server(fd); });
    auto lib = LibFor(peer->url("rfc2217"));
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK) << LastError(*lib);
    ASSERT_EQ(lib->sio_ioctl(kPort, BAUD_9600, P_NONE | BIT_8 | STOP_1), SIO_OK) << LastError(*lib);
    EXPECT_EQ(ReadLink(*lib, kReply.size()), kReply);
    lib->sio_close(kPort);
}

struct BadAnswer {
    const char* name;
    std::uint8_t command;
    Bytes answer;
    const char* says;
};

class Rfc2217Refusals : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(Rfc2217Refusals, AnAnswerNamingAnotherValueIsASettingTheServerCannotMake) {
    const auto& b = GetParam();
    ComPortServer server;
    server.answer = [&](std::uint8_t cmd, const Bytes& v) {
        return cmd == b.command ? b.answer : v;
    };
    SocketPeer peer([&](int fd) { server(fd); });
    auto lib = LibFor(peer.url("rfc2217"));
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK) << LastError(*lib);
    EXPECT_EQ(lib->sio_ioctl(kPort, BAUD_9600, P_NONE | BIT_8 | STOP_2), SIO_FAIL);
    EXPECT_NE(LastError(*lib).find(b.says), std::string::npos) << LastError(*lib);
}

INSTANTIATE_TEST_SUITE_P(
    Net, Rfc2217Refusals,
    ::testing::Values(
        BadAnswer{"rate",
                  tn::kSetBaudRate,
                  {0x00, 0x00, 0xA7, 0xF8},
                  "cannot set 9600 bit/s (it answered 43000)"},
        BadAnswer{"stop", tn::kSetStopSize, {3}, "cannot set 2 stop bits (it answered 1.5)"},
        BadAnswer{"parity", tn::kSetParity, {2}, "parity none (it answered odd)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc2217Line, AServerThatRefusesOrIgnoresTheOptionIsAClearError) {
    ComPortServer refusing;
    refusing.refuseComPort = true;
    {
        SocketPeer peer([&](int fd) { refusing(fd); });
        auto lib = LibFor(peer.url("rfc2217"));
        EXPECT_EQ(lib->sio_open(kPort), SIO_OPENFAIL);
        EXPECT_NE(LastError(*lib).find("refuses the COM-port option"), std::string::npos)
            << LastError(*lib);
    }
    ComPortServer silent;
    silent.silent = true;
    SocketPeer peer([&](int fd) { silent(fd); });
    auto lib = LibFor(peer.url("rfc2217"));
    EXPECT_EQ(lib->sio_open(kPort), SIO_OPENFAIL);
    EXPECT_NE(LastError(*lib).find("does not answer the COM-port option"), std::string::npos)
        << LastError(*lib);
}

// --- modbus-tcp:// ---

Bytes Mbap(std::uint16_t tid, std::uint8_t unit, const Bytes& pdu) {
    Bytes out{static_cast<std::uint8_t>(tid >> 8),
              static_cast<std::uint8_t>(tid),
              0,
              0,
              0,
              static_cast<std::uint8_t>(pdu.size() + 1),
              unit};
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

TEST(ModbusTcpLine, ConvertsBothWaysAndTakesOnlyTheAnswerToTheRequest) {
    Bytes seen;
    SocketPeer peer([&](int fd) {
        seen = SocketPeer::ReadExactly(fd, 12);
        const Bytes pdu{0x03, 0x04, 0x00, 0x01, 0xFF, 0x0D};
        SocketPeer::Write(fd, Cat({Mbap(0, 1, {0x03, 0x02, 0x00, 0x00}),     // an old transaction
                                   Mbap(1, 7, {0x03, 0x02, 0x00, 0x00})}));  // another unit
        const Bytes right = Mbap(1, 1, pdu);
        SocketPeer::Write(fd, Bytes(right.begin(), right.begin() + 5));  // split in the header
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SocketPeer::Write(fd, Bytes(right.begin() + 5, right.end()));
        SocketPeer::Write(fd, Mbap(1, 1, pdu));  // a second copy: no answer to anything
        SocketPeer::AwaitClose(fd);
    });
    auto lib = LibFor(peer.url("modbus-tcp"));
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK) << LastError(*lib);
    lib->sio_write(kPort, kRequest.data(), static_cast<int>(kRequest.size()));
    EXPECT_EQ(ReadLink(*lib, kReply.size()), kReply);
    lib->sio_close(kPort);
    EXPECT_EQ(seen, Mbap(1, 1, {0x03, 0x00, 0x00, 0x00, 0x02}));
}

// The round trip is learnt from the replies: from a request's last byte to its answer's first,
// less the far end's wire and turnaround. A slower trip counts at once; a faster one wears the
// estimate down slowly; an answer to an older transaction is not this request's.
TEST(NetLine, KeepsTheRoundTripUpToDateFromTheReplies) {
    constexpr int kSlowMs = 150;
    for (const std::string scheme : {"tcp", "modbus-tcp"}) {
        SCOPED_TRACE(scheme);
        const bool mbap = scheme == "modbus-tcp";
        const Bytes pdu{0x03, 0x04, 0x00, 0x01, 0xFF, 0x0D};
        SocketPeer peer([&](int fd) {
            for (std::uint16_t t = 1; t <= 2; ++t) {
                SocketPeer::ReadExactly(fd, mbap ? 12 : kRequest.size());
                if (t == 1) {
                    // At once an answer to an old transaction (over modbus-tcp), then the
                    // right one late.
                    if (mbap) SocketPeer::Write(fd, Mbap(0, 1, pdu));
                    std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
                }
                SocketPeer::Write(fd, mbap ? Mbap(t, 1, pdu) : kReply);
            }
            SocketPeer::AwaitClose(fd);
        });
        auto lib = LibFor(peer.url(scheme));
        ASSERT_EQ(lib->sio_open(kPort), SIO_OK) << LastError(*lib);
        const double atOpen = NetLineOf(*lib, kPort)->roundTripMs;
        EXPECT_LT(atOpen, 50);
        auto exchange = [&] {
            lib->sio_write(kPort, kRequest.data(), static_cast<int>(kRequest.size()));
            EXPECT_EQ(ReadLink(*lib, kReply.size()), kReply);
            return NetLineOf(*lib, kPort)->roundTripMs;
        };
        // 150 ms less the far end's share at 9600 bit/s (at most ~26 ms for both frames).
        const double slow = exchange();
        EXPECT_GT(slow, kSlowMs - 30);
        const double after = exchange();
        EXPECT_LT(after, slow);
        EXPECT_GT(after, slow * 0.9);
        // The reply wait a program takes from it covers the slow trip.
        EXPECT_GT(NetAllowanceMs(*NetLineOf(*lib, kPort)), 2u * (kSlowMs - 30));
        lib->sio_close(kPort);
    }
}

// Over Modbus TCP a late answer to a request given up on still tells the round trip: its
// transaction id names the request it answers.
TEST(ModbusTcpLine, ALateAnswerToARequestGivenUpOnStillTellsTheRoundTrip) {
    const Bytes pdu{0x03, 0x04, 0x00, 0x01, 0xFF, 0x0D};
    SocketPeer peer([&](int fd) {
        SocketPeer::ReadExactly(fd, 24);  // both requests
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        SocketPeer::Write(fd, Cat({Mbap(1, 1, pdu), Mbap(2, 1, pdu)}));
        SocketPeer::AwaitClose(fd);
    });
    auto lib = LibFor(peer.url("modbus-tcp"));
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK) << LastError(*lib);
    lib->sio_write(kPort, kRequest.data(), static_cast<int>(kRequest.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // given up on: sent again
    lib->sio_write(kPort, kRequest.data(), static_cast<int>(kRequest.size()));
    EXPECT_EQ(ReadLink(*lib, 2 * kReply.size()), kReply);  // only the second is an answer
    EXPECT_GT(NetLineOf(*lib, kPort)->roundTripMs, 150 - 30);
    lib->sio_close(kPort);
}

TEST(ModbusTcpLine, UnitOverrideGoesOutAndGatewayExceptionsComeBackAsRtu) {
    Bytes seen;
    SocketPeer peer([&](int fd) {
        seen = SocketPeer::ReadExactly(fd, 12);
        SocketPeer::Write(fd, Mbap(1, 9, {0x83, 0x0B}));
        SocketPeer::AwaitClose(fd);
    });
    auto lib = LibFor(peer.url("modbus-tcp", "?unit=9"));
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK);
    lib->sio_write(kPort, kRequest.data(), static_cast<int>(kRequest.size()));
    EXPECT_EQ(ReadLink(*lib, 5), codec::AppendCRC({0x01, 0x83, 0x0B}));
    lib->sio_close(kPort);
    EXPECT_EQ(seen[6], 9);
}

TEST(ModbusTcpLine, RefusesBytesThatAreNoFrameAndAStreamThatIsNoModbusTcp) {
    SocketPeer peer([&](int fd) {
        SocketPeer::ReadExactly(fd, 12);
        SocketPeer::Write(fd, {0x00, 0x01, 0x12, 0x34, 0x00, 0x03, 0x01, 0x03, 0x00});
        SocketPeer::AwaitClose(fd);
    });
    auto lib = LibFor(peer.url("modbus-tcp"));
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK);
    const Bytes noCrc{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
    EXPECT_EQ(lib->sio_write(kPort, noCrc.data(), 8), SIO_BADPARM);
    lib->sio_write(kPort, kRequest.data(), static_cast<int>(kRequest.size()));
    int error = 0;
    ReadLink(*lib, 99, &error);
    EXPECT_EQ(error, SIO_IOERROR);
    EXPECT_NE(LastError(*lib).find("not Modbus TCP"), std::string::npos);
}

// --- the library programs use ---

// The round trip is what is left of an answer's time once the far end's part is taken off:
// the request crossing its wire, the module's turnaround (the 3.5-character silence, a fixed
// 1.75 ms above 19200 bit/s) and the reply's bytes that cross before any is seen (over Modbus
// TCP the whole reply), all as the line model times them. Timed by a virtual clock.
struct FarEndCase {
    const char* scheme;
    const char* query;
    int baudCode;
    int mode;
    LineSettings line;
};

class FarEnd : public ::testing::TestWithParam<FarEndCase> {};

TEST_P(FarEnd, TheRoundTripIsTheAnswersTimeLessTheLineModelsFarEnd) {
    constexpr std::uint32_t kTookMs = 200;
    const FarEndCase& c = GetParam();
    const std::string scheme = c.scheme;
    const bool mbap = scheme == "modbus-tcp";
    const Bytes pdu(kReply.begin() + 1, kReply.end() - 2);
    ComPortServer server;
    server.answerData = kReply;
    server.answerAfter = kRequest.size();
    SocketPeer peer([&](int fd) {
        if (scheme == "rfc2217") return server(fd);
        SocketPeer::ReadExactly(fd, mbap ? 12 : kRequest.size());
        SocketPeer::Write(fd, mbap ? Mbap(1, 1, pdu) : kReply);
        SocketPeer::AwaitClose(fd);
    });
    VirtualClock clock(7000);
    NetSerialLib::Options options = Quick();
    options.clock = &clock;
    NetSerialLib lib(PortTable({{kPort, peer.url(scheme, c.query)}}), options);
    ASSERT_EQ(lib.sio_open(kPort), SIO_OK) << LastError(lib);
    ASSERT_EQ(lib.sio_ioctl(kPort, c.baudCode, c.mode), SIO_OK) << LastError(lib);
    // The estimate at open (the connect's time) is below the answer's, so the answer sets it.
    ASSERT_LT(NetLineOf(lib, kPort)->roundTripMs, kTookMs / 2);

    lib.sio_write(kPort, kRequest.data(), static_cast<int>(kRequest.size()));
    clock.advance(kTookMs);
    ASSERT_EQ(ReadLink(lib, kReply.size()), kReply);

    const double farEndMs = WireMs(kRequest.size(), c.line) + FrameGapMs(c.line) +
                            WireMs(mbap ? kReply.size() : 1, c.line);
    const auto info = NetLineOf(lib, kPort);
    EXPECT_NEAR(info->roundTripMs, kTookMs - farEndMs, 1e-6);
    // Every reply wait over the line takes two of these on top.
    EXPECT_EQ(NetAllowanceMs(*info),
              static_cast<std::uint32_t>(std::ceil(2 * (kTookMs - farEndMs))) + 50);
    lib.sio_close(kPort);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FarEnd,
    ::testing::Values(
        FarEndCase{"tcp", "", BAUD_115200, P_NONE | BIT_8 | STOP_1, {115200, Parity::None, 1}},
        FarEndCase{"tcp", "", BAUD_9600, P_EVEN | BIT_8 | STOP_2, {9600, Parity::Even, 2}},
        FarEndCase{"rfc2217", "", BAUD_115200, P_NONE | BIT_8 | STOP_1, {115200, Parity::None, 1}},
        FarEndCase{"rfc2217", "", BAUD_9600, P_EVEN | BIT_8 | STOP_2, {9600, Parity::Even, 2}},
        FarEndCase{"modbus-tcp",
                   "?baud=115200",
                   BAUD_115200,
                   P_NONE | BIT_8 | STOP_1,
                   {115200, Parity::None, 1}}),
    [](const ::testing::TestParamInfo<FarEndCase>& i) {
        std::string name = std::string(i.param.scheme) + "_" + LineText(i.param.line);
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(SystemSerialLib, SendsUrlEntriesToTheNetworkAndPathsToTheSystem) {
    SocketPeer peer([](int fd) { SocketPeer::AwaitClose(fd); });
    auto lib = MakeSystemSerialLib(
        PortTable({{1, "/dev/kv52-no-such-port"}, {kPort, peer.url("modbus-tcp", "?baud=19200")}}));
    EXPECT_FALSE(NetLineOf(*lib, 1));
    const auto info = NetLineOf(*lib, kPort);
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->canBroadcast);
    EXPECT_FALSE(info->canSetRate);
    EXPECT_EQ(info->fixedRate, 19200);
    EXPECT_EQ(lib->sio_open(1), SIO_NODEVICE);
    ASSERT_EQ(lib->sio_open(kPort), SIO_OK);
    // The far end runs at the rate the URL names: no other is taken, so a search of rates
    // cannot settle on one the line does not run at.
    EXPECT_EQ(lib->sio_ioctl(kPort, BAUD_9600, BIT_8), SIO_FAIL);
    EXPECT_NE(LastError(*lib).find("the line runs at 19200 bit/s"), std::string::npos);
    EXPECT_EQ(lib->sio_ioctl(kPort, BAUD_19200, BIT_8), SIO_OK);
    EXPECT_EQ(lib->sio_getbaud(kPort), 19200);
    EXPECT_EQ(lib->sio_close(kPort), SIO_OK);
}

// --- the codecs under the lines ---

TEST(TelnetDecoder, GivesTheSameDataAndCommandsWhereverTheReadsSplit) {
    const Bytes stream = Cat({{0x01, tn::IAC, tn::IAC, 0x02},
                              tn::Negotiate(tn::WILL, tn::kBinary),
                              tn::ComPort(101, {0x00, 0x00, 0x25, 0x80}),
                              {0x0D, 0x00, tn::IAC, 241 /* NOP */, 0x03},
                              tn::ComPort(106, {tn::IAC})});
    const Bytes data{0x01, 0xFF, 0x02, 0x0D, 0x00, 0x03};
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        tn::Decoder d;
        Bytes got;
        std::vector<tn::Command> cmds;
        d.feed(stream.data(), cut, got, cmds);
        d.feed(stream.data() + cut, stream.size() - cut, got, cmds);
        EXPECT_EQ(got, data) << "cut at " << cut;
        ASSERT_EQ(cmds.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(cmds[1].sub, Bytes({101, 0x00, 0x00, 0x25, 0x80}));
        EXPECT_EQ(cmds[2].sub, Bytes({106, tn::IAC}));
    }
}

}  // namespace
}  // namespace kv52
