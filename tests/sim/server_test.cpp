// The simulator's server in virtual time: which module hears a frame, when each byte of a reply
// is due, how replies of several modules mix on the line, power and the reset window, and
// replies that arrive late or in pieces.
#include "sim/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"
#include "module/register_map.h"
#include "rtu/rtu.h"

namespace kv52::sim {
namespace {

using test::Dump;

constexpr int k9600 = 5;
constexpr int k19200 = 6;
constexpr std::uint64_t kChar9600 = 1042;        // one 8N1 character at 9600 bit/s
constexpr std::uint64_t kTurnaround9600 = 3646;  // 3.5 characters

class Recorder final : public ServerEvents {
  public:
    void traffic(std::string_view tag, const Bytes& bytes) override {
        log.push_back(std::string(tag) + " " + Dump(bytes));
    }
    void trafficNote(const std::string& note) override { log.push_back("# " + note); }
    void message(const std::string& text) override { messages.push_back(text); }
    void stateChanged() override { ++stateChanges; }

    bool logged(const std::string& prefix) const {
        for (const auto& l : log) {
            if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    std::vector<std::string> log;
    std::vector<std::string> messages;
    int stateChanges = 0;
};

// Whole request frames, CRC included.
Bytes Read(std::uint8_t station, std::uint16_t start, std::uint16_t count) {
    return codec::AppendCRC(rtu::ReadHoldingRequest(station, start, count));
}
Bytes Write(std::uint8_t station, std::uint16_t reg, std::uint16_t value) {
    return codec::AppendCRC(rtu::WriteSingleRequest(station, reg, value));
}

PeerLine Peer(std::uint32_t rate, bool twoStop = false) {
    PeerLine p;
    p.rate = rate;
    p.twoStopBits = twoStop;
    return p;
}

// A server and the far end of its line, driven by a clock that only the test moves.
class Line {
  public:
    explicit Line(SimOptions opts, std::uint64_t startUs = 0)
        : m_opts(std::move(opts)), server(m_opts, events, startUs), now(startUs) {}

    void send(const Bytes& bytes, const PeerLine& peer) { server.receive(bytes, now, peer); }

    // Moves time to t, polling the server at every moment it asked for on the way.
    void runUntil(std::uint64_t t) {
        for (int guard = 0; guard < 100000; ++guard) {
            const auto wake = server.nextWakeUs();
            if (!wake || *wake > t) break;
            now = std::max(now, *wake);
            take(server.poll(now));
        }
        now = std::max(now, t);
        take(server.poll(now));
    }
    void runFor(std::uint64_t us) { runUntil(now + us); }
    // Every byte that reached the master so far, in order.
    Bytes received() const {
        Bytes all;
        for (const auto& o : out) all.insert(all.end(), o.bytes.begin(), o.bytes.end());
        return all;
    }

  private:
    void take(std::vector<Server::Output> pieces) {
        for (auto& p : pieces) {
            EXPECT_EQ(p.to, kLineSource);
            EXPECT_LE(p.dueUs, now) << "a byte handed over before it was due";
            out.push_back(std::move(p));
        }
    }
    SimOptions m_opts;

  public:
    Recorder events;
    Server server;
    std::uint64_t now;
    std::vector<Server::Output> out;
};

SimOptions Single(std::uint64_t seed = 7) {
    SimOptions o;
    o.model.seed = seed;
    return o;
}

SimOptions Bus(std::vector<std::pair<std::uint8_t, int>> modules) {
    SimOptions o;
    o.model.seed = 3;
    for (const auto& [station, baud] : modules) {
        ModuleSpec m;
        m.line.station = station;
        m.line.baudIndex = baud;
        o.modules.push_back(m);
    }
    return o;
}

// What module i of opts answers on its own, at model time nowMs.
std::optional<Bytes> AloneAnswer(const SimOptions& opts, std::size_t i, const Bytes& request,
                                 std::uint64_t nowMs = 0) {
    ModelConfig c = opts.model;
    if (!opts.modules.empty()) {
        c.line = opts.modules[i].line;
        c.seed = ModuleSeed(opts, i);
    }
    ModuleModel m(c, 0);
    return m.handle(request, nowMs);
}

TEST(SimServer, PacesTheReplyAtTheLineRateAfterTheTurnaround) {
    Line line(Single(), 1000);
    const Bytes request = Read(1, regs::kStation, 1);
    line.send(request, Peer(9600));
    // The request's last byte is on the line 8 characters after its first.
    const std::uint64_t firstByteStart = 1000 + 8334 + kTurnaround9600;
    line.runUntil(firstByteStart + kChar9600 - 1);
    EXPECT_TRUE(line.out.empty()) << "nothing before the first byte has crossed the line";

    line.runUntil(firstByteStart + 100'000);
    const Bytes reply = *AloneAnswer(Single(), 0, request);
    ASSERT_EQ(Dump(line.received()), Dump(reply));
    ASSERT_EQ(line.out.size(), reply.size()) << "one byte at a time";
    for (std::size_t k = 0; k < line.out.size(); ++k) {
        EXPECT_EQ(line.out[k].dueUs, firstByteStart + (k + 1) * kChar9600) << "byte " << k;
    }
    EXPECT_EQ(line.events.log,
              (std::vector<std::string>{"RX " + Dump(request), "TX " + Dump(reply)}));
}

TEST(SimServer, ARequestInPiecesIsTimedFromItsFirstByte) {
    Line line(Single());
    const Bytes request = Read(1, regs::kStation, 1);
    line.send(Bytes(request.begin(), request.begin() + 3), Peer(9600));
    line.runFor(3000);
    EXPECT_TRUE(line.out.empty());
    line.send(Bytes(request.begin() + 3, request.end()), Peer(9600));
    line.runFor(100'000);
    ASSERT_FALSE(line.out.empty());
    EXPECT_EQ(Dump(line.received()), Dump(*AloneAnswer(Single(), 0, request)));
    EXPECT_EQ(line.out[0].dueUs, 8334 + kTurnaround9600 + kChar9600);
}

TEST(SimServer, AnUnfinishedFrameIsGivenUpAfterSilence) {
    Line line(Single());
    line.send(test::Hex("01 03 00"), Peer(9600));
    line.runFor(9'999);
    EXPECT_FALSE(line.events.logged("??"));
    line.runFor(1);  // 10 ms of silence at least
    EXPECT_EQ(line.events.log, std::vector<std::string>{"?? 01 03 00"});
    EXPECT_FALSE(line.server.nextWakeUs());
    EXPECT_TRUE(line.out.empty());
}

struct Hearing {
    const char* name;
    PeerLine peer;
    std::uint8_t station;
    std::vector<std::string> rx;  // the modules whose RX the traffic log shows
    int answering;                // the module that answers, 0: none
};

void PrintTo(const Hearing& h, std::ostream* os) {
    *os << h.name;
}

class BusHearing : public ::testing::TestWithParam<Hearing> {};

TEST_P(BusHearing, OnlyAModuleAtThePeersRateAndStopBitsHearsTheFrame) {
    const Hearing& h = GetParam();
    const SimOptions opts = Bus({{1, k9600}, {2, k19200}});
    Line line(opts);
    const Bytes request = Read(h.station, regs::kStation, 1);
    line.send(request, h.peer);
    line.runFor(200'000);
    std::vector<std::string> rx;
    for (const auto& l : line.events.log) {
        if (l.find(" RX ") != std::string::npos) rx.push_back(l.substr(0, 2));
    }
    EXPECT_EQ(rx, h.rx);
    if (h.answering == 0) {
        EXPECT_TRUE(line.out.empty());
    } else {
        EXPECT_EQ(Dump(line.received()),
                  Dump(*AloneAnswer(opts, static_cast<std::size_t>(h.answering - 1), request)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwoRates, BusHearing,
    ::testing::Values(Hearing{"9600 to station 1", Peer(9600), 1, {"M1"}, 1},
                      Hearing{"19200 to station 2", Peer(19200), 2, {"M2"}, 2},
                      Hearing{
                          "9600 to station 2: heard, not its address", Peer(9600), 2, {"M1"}, 0},
                      Hearing{"19200 to station 1", Peer(19200), 1, {"M2"}, 0},
                      Hearing{"9600 with two stop bits", Peer(9600, true), 1, {}, 0},
                      Hearing{"38400: nobody", Peer(38400), 1, {}, 0}));

TEST(SimServer, BytesNobodyHearsAreNotedAndReportedOncePerSetting) {
    Line line(Bus({{1, k9600}, {2, k19200}}));
    const Bytes request = Read(1, regs::kStation, 1);
    line.send(request, Peer(38400));
    line.send(request, Peer(38400));
    EXPECT_EQ(line.events.messages,
              std::vector<std::string>{"ignoring bytes: the line is at 38400 baud, 1 stop bit(s); "
                                       "no module that is on is at that setting"});
    EXPECT_EQ(line.events.log.size(), 2u);
    EXPECT_TRUE(line.events.logged("# ignored 8 bytes: the line is at 38400 baud"));
    line.server.receive(request, line.now, std::nullopt);
    EXPECT_EQ(line.events.messages.back(),
              "ignoring bytes: the line settings cannot be read; no module that is on is at "
              "that setting");
}

TEST(SimServer, ModulesAnsweringAddressZeroDriveTheLineTogether) {
    const SimOptions opts = Bus({{1, k9600}, {2, k9600}});
    struct Case {
        const char* name;
        Bytes request;
        bool same;
    };
    const Case cases[] = {
        {"identification: the same words from both", Read(0, 0, 4), true},
        {"random ID: different words", Read(0, regs::kRandomId, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(opts);
        line.send(c.request, Peer(9600));
        line.runFor(200'000);
        const Bytes a = *AloneAnswer(opts, 0, c.request);
        const Bytes b = *AloneAnswer(opts, 1, c.request);
        ASSERT_EQ(a == b, c.same);
        Bytes mixed = a;
        for (std::size_t k = 0; k < mixed.size(); ++k) mixed[k] &= b[k];
        // One reply on the wire, each byte paced once, not two replies one after the other.
        EXPECT_EQ(Dump(line.received()), Dump(mixed));
        EXPECT_EQ(line.out.back().dueUs, 8334 + kTurnaround9600 + a.size() * kChar9600);
        if (c.same) {
            EXPECT_EQ(rtu::ReplyWords(line.received()), rtu::ReplyWords(a));
        } else {
            EXPECT_NE(codec::AppendCRC(Bytes(mixed.begin(), mixed.end() - 2)), mixed)
                << "garbled replies fail their CRC";
        }
    }
}

// An echo is the line's (an adapter that hears its own sending), not a module's: a request
// comes back once, however many modules hear it, and before any answer.
TEST(SimServer, ALineThatEchoesEchoesARequestOnceWhateverHearsIt) {
    for (const SimOptions& base : {Bus({{2, k9600}}), Bus({{1, k9600}, {2, k9600}, {3, k9600}})}) {
        SimOptions opts = base;
        opts.faults.echo = true;
        SCOPED_TRACE(std::to_string(opts.modules.size()) + " modules");
        const Bytes request = Read(2, regs::kRandomId, 1);
        Line line(opts);
        line.send(request, Peer(9600));
        line.runFor(200'000);
        Bytes expected = request;
        const Bytes answer = *AloneAnswer(opts, opts.modules.size() == 1 ? 0 : 1, request);
        expected.insert(expected.end(), answer.begin(), answer.end());
        EXPECT_EQ(Dump(line.received()), Dump(expected));
    }
}

// A module tells a request from the answer before it by 3.5 characters of quiet; the module
// that answered knows where its own frame ended. A request that comes sooner to another module
// is noted in the traffic log.
TEST(SimServer, NotesARequestToAnotherModuleTooSoonAfterAnAnswer) {
    struct Case {
        const char* name;
        std::uint8_t next;      // the station asked after station 1 answered
        std::uint64_t quietUs;  // after the answer's last bit
        bool noted;
    };
    const Case cases[] = {
        {"another module, 0.3 ms after", 2, 300, true},
        {"another module, just under 3.5 characters", 2, kTurnaround9600 - 1, true},
        {"another module, 3.5 characters after", 2, kTurnaround9600, false},
        {"the module that answered, at once", 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(Bus({{1, k9600}, {2, k9600}}));
        line.send(Read(1, regs::kRandomId, 1), Peer(9600));
        const std::uint64_t answerEnd = 8334 + kTurnaround9600 + 7 * kChar9600;
        line.runUntil(answerEnd);
        ASSERT_EQ(line.received().size(), 7u);
        ASSERT_EQ(line.out.back().dueUs, answerEnd);
        line.runUntil(answerEnd + c.quietUs);
        line.send(Read(c.next, regs::kRandomId, 1), Peer(9600));
        line.runFor(100'000);
        EXPECT_EQ(line.received().size(), 14u) << "noted only: the module still answers";
        EXPECT_EQ(line.events.logged("# M2 request"), c.noted);
    }
}

TEST(SimServer, RequestsBackToBackAreAnsweredInTurnWithoutOverlap) {
    struct Case {
        const char* name;
        std::uint16_t count;          // temperatures each request reads
        std::uint64_t secondStartUs;  // when the second reply's first byte starts
    };
    const std::uint64_t firstStart = 8334 + kTurnaround9600;
    const Case cases[] = {
        // Short replies: the second request ends 8 characters after the first and is answered
        // a turnaround later.
        {"short replies", 1, 2 * 8334 + kTurnaround9600},
        // A long first reply still holds the line when the second would start: it waits.
        {"long first reply", 20, firstStart + 45 * kChar9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(Single());
        const Bytes request = Read(1, regs::kTempBase, c.count);
        Bytes both = request;
        both.insert(both.end(), request.begin(), request.end());
        line.send(both, Peer(9600));
        line.runFor(500'000);
        const Bytes reply = *AloneAnswer(Single(), 0, request);
        ASSERT_EQ(line.out.size(), 2 * reply.size()) << "two replies, not one mixed reply";
        Bytes twice = reply;
        twice.insert(twice.end(), reply.begin(), reply.end());
        EXPECT_EQ(Dump(line.received()), Dump(twice));
        EXPECT_EQ(line.out[0].dueUs, firstStart + kChar9600);
        EXPECT_EQ(line.out[reply.size()].dueUs, c.secondStartUs + kChar9600);
    }
}

Bytes CommReset(std::uint8_t station) {
    return Write(station, regs::kCommReset, regs::kCommResetValue);
}

TEST(SimServer, PowerSwitchesAModuleAndReopensTheResetWindow) {
    const SimOptions opts = Bus({{1, k9600}, {2, k9600}});
    Line line(opts);
    const Bytes read1 = Read(1, regs::kStation, 1);

    line.server.control("power-off 1", line.now);
    EXPECT_FALSE(line.server.powered(0));
    EXPECT_EQ(line.events.messages.back(), "module 1 off");
    line.send(read1, Peer(9600));
    line.runFor(100'000);
    EXPECT_TRUE(line.out.empty()) << "a module that is off hears nothing";
    EXPECT_FALSE(line.events.logged("M1 RX"));

    line.runFor(5'000'000);  // long past the reset window of the first power-up
    line.server.control("power-on 1\r", line.now);
    EXPECT_EQ(line.events.messages.back(),
              "module 1 on at station 1, 9600 baud, parity NONE, stop bits 1.0");
    const int states = line.events.stateChanges;
    line.runFor(1'900'000);
    line.send(CommReset(1), Peer(9600));
    line.runFor(100'000);
    EXPECT_EQ(Dump(line.received()), Dump(CommReset(1))) << "accepted within 2 s of power-up";
    EXPECT_GT(line.events.stateChanges, states);

    line.out.clear();
    line.send(CommReset(2), Peer(9600));  // module 2 came up 7 s ago
    line.runFor(100'000);
    EXPECT_EQ(Dump(line.received()), Dump(rtu::ExceptionReply(2, 0x06, rtu::Exception::IllegalValue)));
}

TEST(SimServer, AControlLineItDoesNotKnowIsReportedAndChangesNothing) {
    Line line(Single());
    for (const char* text : {"power-off 2", "power-of 1", "reboot"}) {
        line.server.control(text, line.now);
        EXPECT_EQ(line.events.messages.back(),
                  std::string("control: '") + text +
                      "' is not power-off, power-on or power-cycle and a module from 1 to 1");
    }
    line.server.control("  ", line.now);
    EXPECT_EQ(line.events.messages.size(), 3u);
    EXPECT_TRUE(line.server.powered(0));
}

TEST(SimServer, ARestartMovesTheModuleToItsStoredLine) {
    Line line(Single());
    line.send(Write(1, regs::kBaudIndex, k19200), Peer(9600));
    line.runFor(100'000);
    line.send(Write(1, regs::kRestart, regs::kRestartValue), Peer(9600));
    line.runFor(100'000);
    EXPECT_EQ(line.events.messages.back(),
              "now at station 1, 19200 baud, parity NONE, stop bits 1.0");
    line.out.clear();
    const Bytes read = Read(1, regs::kStation, 1);
    line.send(read, Peer(9600));
    line.runFor(100'000);
    EXPECT_TRUE(line.out.empty());
    line.send(read, Peer(19200));
    line.runFor(100'000);
    EXPECT_FALSE(line.out.empty());
}

struct Late {
    const char* name;
    FaultOptions faults;
    std::vector<std::uint64_t> pieceStartsUs;  // where each burst's first byte starts
};

void PrintTo(const Late& l, std::ostream* os) {
    *os << l.name;
}

class LateReplies : public ::testing::TestWithParam<Late> {};

TEST_P(LateReplies, BurstsStartWhenTheirFaultSays) {
    SimOptions opts = Single();
    opts.faults = GetParam().faults;
    opts.model.seed = 5;
    Line line(opts);
    const Bytes request = Read(1, regs::kStation, 1);
    line.send(request, Peer(9600));
    line.runFor(1'000'000);
    EXPECT_EQ(Dump(line.received()), Dump(*AloneAnswer(opts, 0, request)))
        << "all bytes arrive, in order";
    // A burst starts where a byte is due more than one character after the one before.
    std::vector<std::uint64_t> starts;
    std::uint64_t last = 0;
    for (const auto& o : line.out) {
        if (starts.empty() || o.dueUs - last > kChar9600) starts.push_back(o.dueUs - kChar9600);
        last = o.dueUs + (o.bytes.size() - 1) * kChar9600;
    }
    const auto& expected = GetParam().pieceStartsUs;
    ASSERT_EQ(starts.size(), expected.size());
    EXPECT_EQ(starts[0], expected[0]);
    if (expected.size() > 1) {
        EXPECT_GE(starts[1], expected[1]);
    }
}

FaultOptions Delay(std::uint32_t ms) {
    FaultOptions f;
    f.replyDelayMs = ms;
    return f;
}
FaultOptions Split(std::uint32_t ms) {
    FaultOptions f;
    f.splitGapMs = ms;
    return f;
}

constexpr std::uint64_t kFirst = 8334 + kTurnaround9600;

INSTANTIATE_TEST_SUITE_P(
    Faults, LateReplies,
    ::testing::Values(Late{"on time", {}, {kFirst}},
                      Late{"20 ms late", Delay(20), {kFirst + 20'000}},
                      // The second piece follows at least the gap after the first has ended.
                      Late{"split by 30 ms", Split(30), {kFirst, kFirst + kChar9600 + 30'000}}));

TEST(SimServer, ARepliesNobodyReadsIsLoggedAsSuch) {
    Line line(Single());
    line.server.setListening(false);
    const Bytes request = Read(1, regs::kStation, 1);
    line.send(request, Peer(9600));
    line.runFor(100'000);
    EXPECT_TRUE(line.events.logged("TX (nobody listening) "));
}

TEST(SimServer, StateJsonOfABusSaysWhichModuleIsOn) {
    Line line(Bus({{1, k9600}, {2, k19200}}));
    line.server.control("power-off 2", line.now);
    const std::string json = line.server.stateJson(line.now);
    EXPECT_NE(json.find("\"powered\": false"), std::string::npos) << json;
    EXPECT_NE(json.find("\"powered\": true"), std::string::npos) << json;
}

}  // namespace
}  // namespace kv52::sim

namespace kv52::sim {
namespace {

// Any bytes at any time, from a peer at any setting, with power switched in between: the server
// never hands a byte over early, never stalls (it always says when to come back while it holds
// something) and ends quiet once the line is.
TEST(SimServer, AnyBytesAtAnyTimeLeaveItConsistent) {
    std::uint64_t rng = 12345;
    const auto next = [&rng] {
        rng = rng * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(rng >> 33);
    };
    SimOptions opts = Bus({{1, k9600}, {2, k19200}, {3, k9600}});
    opts.faults.echo = true;
    opts.faults.splitGapMs = 3;
    opts.faults.noiseBytes = 2;
    Line line(opts);
    const std::uint32_t rates[] = {9600, 19200, 38400};
    const char* const controls[] = {"power-off 1", "power-on 1", "power-cycle 3", "power-off 9",
                                    "junk"};
    for (int round = 0; round < 3000; ++round) {
        const std::uint32_t what = next() % 10;
        if (what < 6) {
            Bytes bytes(next() % 40);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(next());
            // Now and then a valid request, so replies and their mixing happen too.
            if (what == 0) bytes = Read(static_cast<std::uint8_t>(next() % 4), 0, 4);
            line.send(bytes, Peer(rates[next() % 3], next() % 4 == 0));
        } else if (what == 6) {
            line.server.control(controls[next() % 5], line.now);
        }
        line.runFor(next() % 20'000);
    }
    line.runFor(10'000'000);
    EXPECT_FALSE(line.server.nextWakeUs()) << "quiet once the line is";
    EXPECT_FALSE(line.out.empty());
}

}  // namespace
}  // namespace kv52::sim
