// The server with several sources in virtual time: the line and network clients sending at
// once, each getting the replies to its own requests, the requests reaching the modules one at
// a time, and a client that goes away in the middle of a request.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hex.h"
#include "module/register_map.h"
#include "rtu/rtu.h"
#include "sim/server.h"

namespace kv52::sim {
namespace {

using test::Dump;

class Events final : public ServerEvents {
  public:
    void traffic(std::string_view tag, const Bytes& bytes) override {
        log.push_back(std::string(tag) + " " + Dump(bytes));
    }
    void trafficNote(const std::string& note) override { log.push_back("# " + note); }
    void message(const std::string& text) override { messages.push_back(text); }
    void stateChanged() override {}
    std::vector<std::string> log;
    std::vector<std::string> messages;
};

Bytes Read(std::uint8_t station, std::uint16_t start, std::uint16_t count) {
    return codec::AppendCRC(rtu::ReadHoldingRequest(station, start, count));
}
Bytes Write(std::uint8_t station, std::uint16_t reg, std::uint16_t value) {
    return codec::AppendCRC(rtu::WriteSingleRequest(station, reg, value));
}

constexpr SourceId kA = 1;
constexpr SourceId kB = 2;

// A server whose outputs are kept per source, moved by a clock only the test turns.
class Sources : public ::testing::Test {
  protected:
    explicit Sources(SimOptions o = Options()) : opts(std::move(o)), server(opts, events, 0) {
        server.addSource(kA, "tcp#1");
        server.addSource(kB, "tcp#2");
    }
    static SimOptions Options() {
        SimOptions o;
        o.model.seed = 9;
        return o;
    }
    void send(SourceId from, const Bytes& bytes) {
        server.receive(bytes, now, server.networkPeer(), from);
    }
    void runFor(std::uint64_t us) {
        const std::uint64_t end = now + us;
        for (int guard = 0; guard < 100000; ++guard) {
            const auto wake = server.nextWakeUs();
            if (!wake || *wake > end) break;
            now = std::max(now, *wake);
            take(server.poll(now));
        }
        now = end;
        take(server.poll(now));
    }
    void take(const std::vector<Server::Output>& out) {
        for (const auto& o : out) {
            auto& bytes = got[o.to];
            bytes.insert(bytes.end(), o.bytes.begin(), o.bytes.end());
            if (o.last) ++bursts[o.to];
            lastDue = o.dueUs;
        }
    }
    // What one module answers on its own.
    Bytes alone(const Bytes& request) {
        ModuleModel m(opts.model, 0);
        return m.handle(request, 0).value();
    }

    SimOptions opts;
    Events events;
    Server server;
    std::uint64_t now = 0;
    std::uint64_t lastDue = 0;
    std::map<SourceId, Bytes> got;
    std::map<SourceId, int> bursts;
};

TEST_F(Sources, InterleavedRequestsEachGetTheirOwnReplies) {
    const Bytes readA = Read(1, 0x1E, 1);
    const Bytes readB = Read(1, 0x28, 4);
    const Bytes readLine = Read(1, 0x00, 5);
    // The clients' requests arrive in pieces that interleave; the line sends too.
    send(kA, Bytes(readA.begin(), readA.begin() + 3));
    send(kB, Bytes(readB.begin(), readB.begin() + 5));
    server.receive(readLine, now, server.networkPeer(), kLineSource);
    send(kA, Bytes(readA.begin() + 3, readA.end()));
    send(kB, Bytes(readB.begin() + 5, readB.end()));
    runFor(500'000);
    EXPECT_EQ(Dump(got[kA]), Dump(alone(readA)));
    EXPECT_EQ(Dump(got[kB]).substr(0, 9), "01 03 08 ");
    EXPECT_EQ(got[kB].size(), 13u);
    EXPECT_EQ(Dump(got[kLineSource]), Dump(alone(readLine)));
    EXPECT_EQ(bursts[kA], 1);
    EXPECT_EQ(bursts[kB], 1);
    EXPECT_FALSE(server.busyFor(kA));
    EXPECT_FALSE(server.busyFor(kB));
    // The traffic log names the source of every frame.
    const auto has = [this](const std::string& line) {
        return std::find(events.log.begin(), events.log.end(), line) != events.log.end();
    };
    EXPECT_TRUE(has("RX tcp#1 " + Dump(readA)));
    EXPECT_TRUE(has("RX tcp#2 " + Dump(readB)));
    EXPECT_TRUE(has("RX " + Dump(readLine)));
    EXPECT_TRUE(has("TX tcp#1 " + Dump(alone(readA))));
}

TEST_F(Sources, RequestsReachTheModulesOneAtATimeInTheOrderTheyCompleted) {
    // B writes the channel-1 offset, then A reads it: A sees B's write, and A's reply goes
    // out only after B's has left the line.
    send(kB, Write(1, 0x1F4, 0x0007));
    send(kA, Read(1, 0x1F4, 1));
    EXPECT_TRUE(server.busyFor(kA));
    runFor(500'000);
    EXPECT_EQ(Dump(got[kB]), Dump(Write(1, 0x1F4, 0x0007)));
    EXPECT_EQ(Dump(got[kA]), Dump(codec::AppendCRC({0x01, 0x03, 0x02, 0x00, 0x07})));
    std::size_t txB = 0, txA = 0;
    for (std::size_t i = 0; i < events.log.size(); ++i) {
        if (events.log[i].rfind("TX tcp#2", 0) == 0) txB = i;
        if (events.log[i].rfind("TX tcp#1", 0) == 0) txA = i;
    }
    EXPECT_LT(txB, txA);
}

TEST_F(Sources, GarbageFromOneSourceSpoilsNothingOfAnother) {
    send(kA, test::Hex("FF 00 13 37 42"));
    send(kB, Read(1, 0x1E, 1));
    runFor(500'000);
    EXPECT_TRUE(got[kA].empty());
    EXPECT_EQ(Dump(got[kB]), Dump(alone(Read(1, 0x1E, 1))));
    EXPECT_FALSE(server.busyFor(kA));
}

TEST_F(Sources, ASourceGoneMidRequestIsForgottenAndOthersGoOn) {
    const Bytes read = Read(1, 0x1E, 1);
    // A sends half a request and goes; B's request and A's reply to an earlier frame are not
    // disturbed, and the half frame never completes with someone else's bytes.
    send(kA, Read(1, 0x00, 2));
    send(kA, Bytes(read.begin(), read.begin() + 4));
    EXPECT_TRUE(server.busyFor(kA));
    server.removeSource(kA);
    send(kB, read);
    runFor(500'000);
    EXPECT_EQ(Dump(got[kB]), Dump(alone(read)));
    EXPECT_FALSE(server.busyFor(kA));
    // The reply to A's whole frame still took its time on the line, and reached nobody.
    EXPECT_NE(std::find_if(events.log.begin(), events.log.end(),
                           [](const std::string& l) { return l.rfind("TX tcp#1 (gone)", 0) == 0; }),
              events.log.end());
}

TEST_F(Sources, AWholeRequestInOneSegmentIsAnsweredWithoutWaitingForSilence) {
    send(kA, Read(1, 0x1E, 1));
    // Handled at once: its reply is queued before any silence has passed.
    EXPECT_TRUE(server.busyFor(kA));
    const auto wake = server.nextWakeUs();
    ASSERT_TRUE(wake);
    runFor(30'000);
    EXPECT_EQ(bursts[kA], 1);
}

TEST_F(Sources, ASingleModuleMovedToAnotherRateIsStillHeardOverTheNetwork) {
    send(kA, Write(1, regs::kBaudIndex, 6));  // 19200 from the next restart
    runFor(100'000);
    send(kA, Write(1, regs::kRestart, regs::kRestartValue));
    runFor(100'000);
    EXPECT_EQ(server.networkPeer().rate, 19200u);
    got.clear();
    send(kB, Read(1, regs::kBaudIndex, 1));
    runFor(100'000);
    EXPECT_EQ(Dump(got[kB]), Dump(codec::AppendCRC({0x01, 0x03, 0x02, 0x00, 0x06})));
}

// On a bus a network client is at the first module's starting settings: a module at another
// rate does not hear it, as behind one serial server port.
class BusSources : public Sources {
  protected:
    BusSources() : Sources(BusOptions()) {}
    static SimOptions BusOptions() {
        SimOptions o;
        o.model.seed = 3;
        ModuleSpec a;
        a.line.station = 3;
        ModuleSpec b;
        b.line.station = 47;
        b.line.baudIndex = 6;  // 19200
        o.modules = {a, b};
        return o;
    }
};

TEST_F(BusSources, OnlyModulesAtTheServersRateHearAClient) {
    EXPECT_EQ(server.networkPeer().rate, 9600u);
    send(kA, Read(3, 0x1E, 1));
    send(kB, Read(47, 0x1E, 1));
    runFor(1'000'000);
    EXPECT_EQ(Dump(got[kA]), Dump(codec::AppendCRC({0x03, 0x03, 0x02, 0x00, 0x03})));
    EXPECT_TRUE(got[kB].empty());
    EXPECT_FALSE(server.busyFor(kB));
}

}  // namespace
}  // namespace kv52::sim
