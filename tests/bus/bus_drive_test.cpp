// The bus's step machines under both drivers, in virtual time: a scan run from an event loop
// (the asynchronous engine on a timer) finds what the blocking run finds; cancelling it sends
// nothing more; commissioning refuses a line with more than the one new module and finds a
// module by its module-wide block alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "fake_bus.h"
#include "fakes.h"

namespace kv52::bus::test {
namespace {

constexpr int kPort = 1;

// What a scan found, comparable: station, rate, ID (or "collision").
std::vector<std::string> Found(const ScanResult& r) {
    std::vector<std::string> rows;
    for (const FoundModule& m : r.found)
        rows.push_back(std::to_string(m.station) + "@" + std::to_string(m.line.baud) + " " +
                       (m.collision
                            ? std::string("collision")
                            : std::to_string(m.block[regs::kRandomId - regs::kModuleBlockStart])));
    return rows;
}

class Rig {
  public:
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    VirtualSleeper sleeper{clock};
    FakeBus bus{lib, clock};
    AutoTimeout timing;
    BusLine line{lib, clock, kPort, timing};

    explicit Rig(const std::vector<ModuleAt>& modules) {
        lib.setOpenable({kPort});
        lib.sio_open(kPort);
        for (const ModuleAt& m : modules) bus.add(m);
    }

    template <class T>
    T blocking(Task<T> task) {
        BlockingDriver driver(line.lib(), clock, sleeper, kPort);
        return driver.run(line.steps(), std::move(task));
    }

    // Runs `task` from the event loop until it ends; the clock only moves by the timers.
    template <class T>
    std::optional<T> loop(Task<T> task, std::uint64_t maxMs = 600000) {
        std::unique_ptr<VirtualTimer> timer = clock.makeTimer();
        LoopDriver driver(line.lib(), clock, *timer, kPort, line.steps());
        std::optional<T> result;
        EXPECT_TRUE(driver.start<T>(std::move(task), [&result](T r) { result = std::move(r); }));
        clock.advanceUntil([&result] { return result.has_value(); }, maxMs);
        return result;
    }
};

struct DriveCase {
    const char* name;
    std::vector<ModuleAt> modules;
    ScanPlan plan;
    std::vector<std::string> stations;  // "station@rate", IDs compared between the runs
};

ScanPlan Plan(std::vector<long> bauds, int first = 1, int last = 247, bool named = true) {
    ScanPlan p;
    p.bauds = std::move(bauds);
    p.baudsNamed = named;
    p.stops = {1, 2};
    p.first = first;
    p.last = last;
    return p;
}

class ScanDriveTest : public ::testing::TestWithParam<DriveCase> {};

TEST_P(ScanDriveTest, TheEventLoopFindsWhatTheBlockingRunFinds) {
    const DriveCase& c = GetParam();
    Rig blocking(c.modules), looped(c.modules);
    const ScanResult a = blocking.blocking(ScanBus(blocking.line, c.plan, {}));
    const std::optional<ScanResult> b = looped.loop(ScanBus(looped.line, c.plan, {}));
    ASSERT_TRUE(b.has_value()) << "the event-loop scan did not end";
    EXPECT_TRUE(a.complete);
    EXPECT_TRUE(b->complete);
    EXPECT_EQ(Found(*b), Found(a));
    std::vector<std::string> stations;
    for (const FoundModule& m : b->found)
        stations.push_back(std::to_string(m.station) + "@" + std::to_string(m.line.baud) +
                           (m.collision ? " collision" : ""));
    EXPECT_EQ(stations, c.stations);
    // The same questions went out in the same order.
    EXPECT_EQ(looped.lib.written, blocking.lib.written);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, ScanDriveTest,
    ::testing::Values(
        DriveCase{"FiveAtMixedRates",
                  {{3, 9600}, {47, 19200}, {101, 115200, 2}, {180, 1200}, {247, 57600}},
                  Plan(ModuleRates(), 1, 247, false),
                  {"180@1200", "3@9600", "47@19200", "247@57600", "101@115200"}},
        DriveCase{"SharingAStation",
                  {{5, 9600}, {9, 9600}, {9, 9600}},
                  Plan({9600}, 1, 20),
                  {"5@9600", "9@9600 collision"}},
        DriveCase{"ASlowModuleAndALateLastOne",
                  {{3, 115200}, {10, 115200, 1, 8}, {20, 115200, 1, 6}},
                  Plan({115200}, 1, 20),
                  {"3@115200", "10@115200", "20@115200"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Modules tell a request from the answer before it by 3.5 characters of quiet: on a line with
// parity or two stop bits a character is 11 or 12 bits, and the quiet is that much longer than
// at 8N1. Modules at neighbouring stations are asked one after the other's answer.
class ScanQuietTest : public ::testing::TestWithParam<LineSettings> {};

TEST_P(ScanQuietTest, AfterAnAnswerTheNextStationIsAskedOnceTheLineWasQuiet35Characters) {
    const LineSettings line = GetParam();
    std::vector<ModuleAt> modules;
    for (const int station : {3, 4, 5}) {
        ModuleAt m{station, line.baud, line.stopBits};
        m.parity = line.parity;
        modules.push_back(m);
    }
    ScanPlan plan = Plan({line.baud}, 1, 8);
    plan.stops = {line.stopBits};
    plan.namedStop = line.stopBits;
    plan.parity = line.parity;
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "blocking" : "event loop");
        Rig rig(modules);
        const std::optional<ScanResult> r = blocking ? rig.blocking(ScanBus(rig.line, plan, {}))
                                                     : rig.loop(ScanBus(rig.line, plan, {}));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(Found(*r).size(), 3u);
        const auto quiet = rig.bus.shortestQuietBeforeAnotherStation();
        ASSERT_TRUE(quiet.has_value());
        EXPECT_GE(static_cast<double>(*quiet), FrameGapMs(line)) << LineText(line);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ScanQuietTest,
                         ::testing::Values(LineSettings{9600, Parity::None, 1},
                                           LineSettings{9600, Parity::Even, 1},
                                           LineSettings{9600, Parity::None, 2},
                                           LineSettings{9600, Parity::Even, 2}),
                         [](const auto& info) {
                             std::string t = LineText(info.param);
                             t.erase(std::remove(t.begin(), t.end(), ' '), t.end());
                             return "At" + t;
                         });

// The roll call is the first request at a setting and every module may answer it at once: a
// slow answer to it says nothing of a module's turnaround, and must not keep every later wait
// of the scan as wide as it.
TEST(ScanTimingTest, ASlowAnswerToTheRollCallDoesNotWidenEveryLaterWait) {
    const auto scanMs = [](std::uint32_t rollCallLateMs) {
        ModuleAt module{3, 9600};
        module.rollCallLateMs = rollCallLateMs;
        Rig rig({module});
        const std::uint64_t start = rig.clock.now();
        const ScanResult r = rig.blocking(ScanBus(rig.line, Plan({9600}, 1, 60), {}));
        EXPECT_EQ(Found(r).size(), 1u);
        return rig.clock.now() - start;
    };
    const std::uint64_t prompt = scanMs(0);
    const std::uint64_t slow = scanMs(8);  // still within the first, widest wait
    EXPECT_LT(slow, prompt + 200) << "prompt " << prompt << " ms, slow roll call " << slow;
}

// A scan costs its questions and answers, not waits that learn nothing: the roll call's garbled
// answer (two modules at once) ends once the line was quiet for longer than an adapter holds
// bytes back, a module's second reading asks for its ID alone, and a last station that
// answered leaves no late answer to wait for.
TEST(ScanTimingTest, NeitherTheGarbledRollCallNorAnAnsweringLastStationAddAWait) {
    Rig rig({{1, 9600}, {2, 9600}});
    std::vector<std::uint64_t> sentAt;
    std::vector<Bytes> sent;
    rig.lib.onWrite = [&rig, &sentAt, &sent, hear = rig.lib.onWrite](int port, const Bytes& frame) {
        sentAt.push_back(rig.clock.now());
        sent.push_back(frame);
        hear(port, frame);
    };
    ScanPlan plan = Plan({9600}, 1, 2);
    plan.stops = {1};
    const ScanResult r = rig.blocking(ScanBus(rig.line, plan, {}));
    EXPECT_EQ(Found(r).size(), 2u);
    ASSERT_EQ(sentAt.size(), 5u);  // the roll call, then two readings of each module
    const LineSettings line{9600, Parity::None, 1};
    const double exchangeMs =
        WireMs(8, line) + FrameGapMs(line) + WireMs(5 + 2 * regs::kModuleBlockCount, line) + 1;
    const double rollCallMs = static_cast<double>(sentAt[1] - sentAt[0]);
    EXPECT_LE(rollCallMs, exchangeMs + FrameGapMs(line) + AutoTimeout::kAdapterMarginMs + 2);
    // Station 1's block, then its ID: 01 03 00 21 00 01 and the CRC.
    EXPECT_EQ(sent[2], Bytes({0x01, 0x03, 0x00, 0x21, 0x00, 0x01, 0xD4, 0x00}));
    const double lastMs = static_cast<double>(rig.clock.now() - sentAt.back());
    EXPECT_LE(lastMs, WireMs(8, line) + FrameGapMs(line) + WireMs(5 + 2, line) + 1);
}

// One answer that comes late (a module or a machine held up once) reaches the next station's
// wait as another station's frame: that is no answer of the next station, so the sweep steps
// back once with a wider wait, rather than asking the next station again and again, widening
// the wait each time until it is the widest for the rest of the scan.
TEST(ScanTimingTest, OneLateAnswerWidensTheWaitOnceAndIsNoAnswerOfTheNextStation) {
    ModuleAt once{3, 115200};
    once.lateMs = 8;
    once.lateOnlyAnswer = 2;  // its second reading
    Rig rig({once, {10, 115200}});
    std::vector<int> asked;
    rig.lib.onWrite = [&asked, hear = rig.lib.onWrite](int port, const Bytes& frame) {
        asked.push_back(frame[0]);
        hear(port, frame);
    };
    ScanPlan plan = Plan({115200}, 1, 40);
    plan.stops = {1};
    const ScanResult r = rig.blocking(ScanBus(rig.line, plan, {}));
    EXPECT_EQ(Found(r).size(), 2u);
    EXPECT_LE(std::count(asked.begin(), asked.end(), 4), 2);
    EXPECT_LT(rig.timing.marginMs(), AutoTimeout::kAdapterMarginMs);
}

// A module held up once answers after the wait: the wait widens for the step back (or the
// second reading) that asks it again, and narrows again with the next answer that comes in
// time. When the late answer comes while the module is asked again, the module's answer to
// that request follows it: it is let come before the next station's request and is no late
// answer of the next station, and the late answer taken for the second one (sooner than a
// module can answer, or later: 6 ms) is no measure of the module's turnaround. One late
// answer costs its step back, not the rest of the scan.
struct LateCase {
    const char* name;
    int answer;  // which of module 3's answers is late: 1 its block, 2 its ID
    std::uint32_t lateMs;
    // A late block reaches station 4's wait, and the step back asks station 4 once more; a
    // late ID comes while module 3 is asked again.
    int station4Asked;
};

class ScanLateTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(ScanLateTest, OneLateAnswerCostsItsStepBackNotTheRestOfTheScan) {
    const auto scan = [](std::optional<LateCase> late, std::vector<int>& asked) {
        ModuleAt three{3, 115200};
        if (late) {
            three.lateMs = late->lateMs;
            three.lateOnlyAnswer = late->answer;
        }
        Rig rig({three, {47, 115200}, {101, 115200}});
        rig.lib.onWrite = [&asked, hear = rig.lib.onWrite](int port, const Bytes& frame) {
            asked.push_back(frame[0]);
            hear(port, frame);
        };
        ScanPlan plan = Plan({115200});
        plan.stops = {1};
        const std::uint64_t start = rig.clock.now();
        const ScanResult r = rig.blocking(ScanBus(rig.line, plan, {}));
        EXPECT_EQ(Found(r).size(), 3u);
        return std::make_pair(rig.clock.now() - start, rig.timing.marginMs());
    };
    std::vector<int> promptAsked, asked;
    const auto [promptMs, promptMargin] = scan(std::nullopt, promptAsked);
    const auto [lateMs, lateMargin] = scan(GetParam(), asked);
    EXPECT_LT(lateMs, promptMs + 150) << "a prompt scan takes " << promptMs << " ms";
    EXPECT_LE(lateMargin, promptMargin) << "the wait stays wide";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 4), GetParam().station4Asked);
}

INSTANTIATE_TEST_SUITE_P(Answers, ScanLateTest,
                         ::testing::Values(LateCase{"BlockBy2ms", 1, 2, 2},
                                           LateCase{"BlockBy6ms", 1, 6, 2},
                                           LateCase{"IdBy2ms", 2, 2, 1},
                                           LateCase{"IdBy4ms", 2, 4, 1},
                                           LateCase{"IdBy6ms", 2, 6, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Through a Modbus TCP gateway a silent station is answered by the gateway itself: 0x0A (no
// path to it) or 0x0B (it did not answer the gateway), at once or after the gateway's own wait
// on its line. That is the station's silence, taken when it comes: the station is asked once,
// the scan's wait (at least a gateway's wait, 1.5 s) never runs out, and the last station
// leaves no late answer to listen for. Under both drivers.
struct GatewayCase {
    const char* name;
    std::uint8_t exception;
    std::uint32_t afterMs;  // the gateway's answer this long after the request
};

class ScanGatewayTest : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(ScanGatewayTest, ASilentStationIsAskedOnceAndItsExceptionEndsTheWait) {
    const GatewayCase& c = GetParam();
    for (const bool event : {false, true}) {
        Rig rig({{3, 9600}, {7, 9600}});
        NetLineInfo gateway;
        gateway.canBroadcast = false;
        gateway.minTimeoutMs = 1500;
        rig.timing.allowNetwork(gateway);
        std::vector<int> asked;
        std::vector<std::uint64_t> askedAt;
        rig.lib.onWrite = [&, hear = rig.lib.onWrite](int port, const Bytes& frame) {
            asked.push_back(frame[0]);
            askedAt.push_back(rig.clock.now());
            if (frame[0] == 3 || frame[0] == 7) return hear(port, frame);
            rig.lib.queueIncoming(port, rtu::ExceptionReply(frame[0], frame[1], c.exception),
                                  static_cast<std::uint32_t>(rig.clock.GetTickCount() + c.afterMs));
        };
        ScanPlan plan = Plan({9600}, 1, 20);
        plan.stops = {1};
        plan.rollCall = false;
        const std::optional<ScanResult> r =
            event ? rig.loop(ScanBus(rig.line, plan, {}))
                  : std::optional<ScanResult>(rig.blocking(ScanBus(rig.line, plan, {})));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(Found(*r).size(), 2u) << event;
        for (int station = 1; station <= 20; ++station)
            EXPECT_EQ(std::count(asked.begin(), asked.end(), station),
                      station == 3 || station == 7 ? 2 : 1)
                << "station " << station << (event ? " (event loop)" : "");
        // Each request follows the answer before it: no wait ran out, none was added.
        askedAt.push_back(rig.clock.now());
        for (std::size_t i = 1; i < askedAt.size(); ++i)
            EXPECT_LT(askedAt[i] - askedAt[i - 1], c.afterMs + 40)
                << "before request " << i << (event ? " (event loop)" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ScanGatewayTest,
                         ::testing::Values(GatewayCase{"PathUnavailableAtOnce", 0x0A, 0},
                                           GatewayCase{"TargetFailedAtOnce", 0x0B, 1},
                                           GatewayCase{"TargetFailedInTime", 0x0B, 20},
                                           GatewayCase{"TargetFailedAfterItsWait", 0x0B, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScanDriveCancelTest, CancellingTheEventLoopScanSendsNothingMore) {
    Rig rig({{3, 9600}, {200, 9600}});
    std::unique_ptr<VirtualTimer> timer = rig.clock.makeTimer();
    LoopDriver driver(rig.line.lib(), rig.clock, *timer, kPort, rig.line.steps());
    bool ended = false;
    std::vector<FoundModule> found;
    ScanObserver observer;
    observer.found = [&found](const FoundModule& m) { found.push_back(m); };
    ASSERT_TRUE(driver.start<ScanResult>(ScanBus(rig.line, Plan({9600}), observer),
                                         [&ended](ScanResult) { ended = true; }));
    // A second step machine waits its turn: one transaction at a time.
    EXPECT_FALSE(driver.start<ScanResult>(ScanBus(rig.line, Plan({9600}), {}), nullptr));
    rig.clock.advanceUntil([&] { return rig.bus.requests > 60; }, 60000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].station, 3);
    driver.cancel();
    const std::size_t sent = rig.lib.written.size();
    rig.clock.advance(10000);
    EXPECT_EQ(rig.lib.written.size(), sent);
    EXPECT_FALSE(ended);
    EXPECT_FALSE(driver.running());
    EXPECT_FALSE(timer->enabled());
}

TEST(ScanDriveInterruptTest, AnInterruptionSaysWhereAndKeepsWhatWasFound) {
    Rig rig({{3, 9600}, {200, 9600}});
    ScanObserver observer;
    std::vector<ScanProgress> seen;
    observer.progress = [&seen](const ScanProgress& p) { seen.push_back(p); };
    observer.interrupted = [&rig] { return rig.bus.requests > 60; };
    const std::optional<ScanResult> r = rig.loop(ScanBus(rig.line, Plan({9600}), observer));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->complete);
    EXPECT_EQ(Found(*r).size(), 1u);
    EXPECT_EQ(r->stoppedAt.line.baud, 9600);
    EXPECT_GT(r->stoppedAt.station, 3);
    EXPECT_EQ(r->stoppedAt.found, 1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().station, 0);  // the roll call first
}

// --- commissioning: the one new module only ---

struct SeveralCase {
    const char* name;
    std::vector<ModuleAt> modules;
    std::vector<std::string> found;  // "station@line" or "collision@line", roll-call order
};

class CommissionSeveralTest : public ::testing::TestWithParam<SeveralCase> {};

TEST_P(CommissionSeveralTest, RefusesWhenMoreThanTheNewModuleAnswersAndWritesNothing) {
    const SeveralCase& c = GetParam();
    for (const bool event : {false, true}) {
        Rig rig(c.modules);
        CommissionTarget target;
        target.station = 7;
        CommissionOptions options;
        std::vector<CommissionEvent> events;
        options.report = [&events](const CommissionEvent& e) { events.push_back(e); };
        Task<CommissionResult> task = Commission(rig.line, target, options);
        const CommissionResult r =
            event ? *rig.loop(std::move(task)) : rig.blocking(std::move(task));
        ASSERT_EQ(r.kind, CommissionResult::SeveralModules) << (event ? "event loop" : "blocking");
        std::vector<std::string> found;
        for (const RollCallAnswer& m : r.modules)
            found.push_back(
                (m.collision ? std::string("collision")
                             : std::to_string(m.block[regs::kStation - regs::kModuleBlockStart])) +
                "@" + LineText(m.line));
        EXPECT_EQ(found, c.found);
        EXPECT_TRUE(events.empty());
        for (const Bytes& frame : rig.lib.written) EXPECT_EQ(frame[1], 0x03) << "a write went out";
        for (std::size_t i = 0; i < c.modules.size(); ++i)
            EXPECT_EQ(rig.bus.model(i).activeLine().station, c.modules[i].station);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CommissionSeveralTest,
    ::testing::Values(
        SeveralCase{"TwoRates", {{3, 9600}, {47, 19200}}, {"3@9600 8N1", "47@19200 8N1"}},
        SeveralCase{"TwoAtOneRate", {{3, 9600}, {5, 9600}}, {"collision@9600 8N1"}},
        SeveralCase{"NewOneBesideACollision",
                    {{1, 4800}, {3, 9600}, {5, 9600}},
                    {"1@4800 8N1", "collision@9600 8N1"}},
        SeveralCase{
            "TwoStopBitSettings", {{3, 9600, 2}, {9, 38400}}, {"9@38400 8N1", "3@9600 8N2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommissionFindTest, AModuleIsFoundByItsModuleWideBlockWhateverItsFirstRegistersHold) {
    // A module that holds nothing known at 0x0000-0x0004 (zeros): only the block at 0x001E,
    // read at address 0, says it is there and which station it is.
    VirtualClock clock{5000};
    FakeSerialLib lib{&clock};
    VirtualSleeper sleeper{clock};
    cli::test::FakeModule module{lib, clock, 9};
    module.regs[regs::kStation] = 9;
    module.regs[regs::kBaudIndex] = 5;
    module.onlyRate = 19200;
    lib.setOpenable({kPort});
    lib.sio_open(kPort);
    AutoTimeout timing;
    BusLine line{lib, clock, kPort, timing};
    CommissionTarget target;
    target.station = 7;
    CommissionOptions options;
    std::vector<CommissionEvent> events;
    options.report = [&events](const CommissionEvent& e) { events.push_back(e); };
    BlockingDriver driver(line.lib(), clock, sleeper, kPort);
    const CommissionResult r = driver.run(line.steps(), Commission(line, target, options));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, CommissionEvent::AnswersAt);
    EXPECT_EQ(events.front().station, 9);
    EXPECT_EQ(events.front().line.baud, 19200);
    // The station and rate written at its own station, then the restart.
    EXPECT_EQ(module.regs[regs::kStation], 7);
    EXPECT_EQ(module.regs[regs::kBaudIndex], 5);
    EXPECT_EQ(module.regs[regs::kRestart], regs::kRestartValue);
    // This fake keeps its address: it is not found at the new one.
    EXPECT_EQ(r.kind, CommissionResult::NotConfirmed);
}

}  // namespace
}  // namespace kv52::bus::test
