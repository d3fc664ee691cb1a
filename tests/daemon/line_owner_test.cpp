// The line owner in virtual time against modules of the simulator's model: what it reads, how
// it orders clients and polls, how it treats a module that stops answering and a line that
// goes away.
#include "daemon/line_owner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_bus.h"
#include "module/catalog.h"
#include "row_name.h"

namespace kv52::daemon::test {
namespace {

LineConfig Line(std::vector<int> stations, long baud = 9600) {
    LineConfig l;
    l.port = "/dev/fake";
    l.settings.baud = baud;
    l.timeoutMs = 100;
    l.retries = 0;
    for (int s : stations) {
        ModuleConfig m;
        m.station = s;
        m.unit = s;
        m.name = "m" + std::to_string(s);
        l.modules.push_back(m);
    }
    return l;
}

class LineOwnerTest : public ::testing::Test {
  protected:
    void make(LineConfig line, PollConfig poll = {}) {
        owner = std::make_unique<LineOwner>(line, poll, bus.lib, FakeBus::kPort, bus.clock,
                                            bus.sleeper);
        owner->setOpener([this] { return bus.open(); });
        owner->setIdleWait([this](std::uint32_t ms) { bus.clock.advance(ms); });
        owner->setObserver([this](const ModuleState& m) { seen.push_back(m); });
    }
    // Steps until virtual time reaches `ms` from now.
    void runFor(std::uint64_t ms) {
        const std::uint64_t end = bus.clock.now() + ms;
        while (bus.clock.now() < end)
            owner->step(static_cast<std::uint32_t>(end - bus.clock.now()));
    }
    FakeBus bus;
    std::unique_ptr<LineOwner> owner;
    std::vector<ModuleState> seen;
};

TEST_F(LineOwnerTest, ReadsAllTemperaturesInOneFrameAndTheSettingsOnce) {
    bus.add(1, {4});
    bus.write(0, regs::kEnableBase + 7, 0);  // CH8 switched off
    make(Line({1}));
    runFor(3500);  // cycles at 0, 1, 2 and 3 s

    EXPECT_EQ(bus.framesTo(1, regs::kTempBase), 4);
    EXPECT_EQ(bus.framesTo(1, regs::kEnableBase), 1);
    EXPECT_EQ(bus.framesTo(1, regs::kModuleBlockStart), 1);
    EXPECT_EQ(bus.lib.written.at(0), codec::AppendCRC(rtu::ReadHoldingRequest(1, 0x1E, 6)));
    const ModuleState m = owner->modules().at(0);
    ASSERT_TRUE(m.available && m.temps && m.enabled && m.block);
    EXPECT_EQ(m.block->station, 1);
    EXPECT_EQ(m.block->randomId, bus.model(0).randomId());
    double c = 0;
    EXPECT_EQ(StatusOf(m, 0, &c), ChannelStatus::Value);
    EXPECT_EQ(StatusOf(m, 4), ChannelStatus::SensorError);
    EXPECT_EQ(StatusOf(m, 7), ChannelStatus::Off);  // off, not a sensor error
    EXPECT_EQ((*m.temps)[7], regs::kSensorError);
    // 4 temperatures, the block, the enables and the five frames of the channels' settings.
    EXPECT_EQ(owner->stats().requests.at("ok"), 11u);
    EXPECT_EQ(owner->stats().overruns, 0u);
}

// A channel switched off (or on) by another master while kv52d polls, or a sensor that fails:
// the reading that turns into the sensor-error value (or out of it) against what the enables
// said has its enables read again in one short frame before it is shown, so a channel switched
// off is shown off at once, never as a sensor error until the next settings poll; a sensor
// that fails is shown as a fault; neither is asked again at every poll.
struct ChannelCase {
    const char* what;
    std::vector<int> offAtStart;                 // channel indexes switched off before the start
    std::vector<std::pair<int, bool>> switched;  // while polled: channel index, on
    std::vector<int> failing;                    // sensors that fail while polled
    std::uint16_t first, count;                  // the one read of the enables
    std::vector<std::pair<int, ChannelStatus>> shown;
};

void PrintTo(const ChannelCase& c, std::ostream* os) {
    *os << c.what;
}

// clang-format off
const ChannelCase kChannelCases[] = {
    {"switched off", {}, {{6, false}}, {}, 6, 1, {{6, ChannelStatus::Off}, {5, ChannelStatus::Value}}},
    {"switched on", {6}, {{6, true}}, {}, 6, 1, {{6, ChannelStatus::Value}}},
    {"two switched off", {}, {{2, false}, {9, false}}, {}, 2, 8,
     {{2, ChannelStatus::Off}, {9, ChannelStatus::Off}, {5, ChannelStatus::Value}}},
    {"a sensor fails", {}, {}, {4}, 4, 1, {{4, ChannelStatus::SensorError}}},
    {"one switched off, another fails", {}, {{3, false}}, {8}, 3, 6,
     {{3, ChannelStatus::Off}, {8, ChannelStatus::SensorError}}},
};
// clang-format on

class ChannelChanges : public LineOwnerTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelChanges, AreShownAtOnceAfterOneShortReadOfTheEnables) {
    const ChannelCase& c = GetParam();
    bus.add(1);
    for (int ch : c.offAtStart) bus.write(0, static_cast<std::uint16_t>(regs::kEnableBase + ch), 0);
    make(Line({1}));
    runFor(1500);  // the settings and two readings
    const std::size_t before = seen.size();
    const std::size_t written = bus.lib.written.size();
    for (const auto& [ch, on] : c.switched)
        bus.write(0, static_cast<std::uint16_t>(regs::kEnableBase + ch), on ? 1 : 0);
    for (int ch : c.failing) bus.model(0).setSensorError(ch, true);

    runFor(1000);  // the reading at 2 s
    const Bytes check = codec::AppendCRC(rtu::ReadHoldingRequest(
        1, static_cast<std::uint16_t>(regs::kEnableBase + c.first), c.count));
    ASSERT_GT(seen.size(), before);
    for (std::size_t i = before; i < seen.size(); ++i)
        for (const auto& [ch, status] : c.shown)
            EXPECT_EQ(StatusOf(seen[i], ch), status) << "state " << i << ", CH" << ch + 1;
    ASSERT_EQ(bus.lib.written.size(), written + 2);  // the reading and the check
    EXPECT_EQ(bus.lib.written[written + 1], check);

    runFor(5000);  // the next readings: the enables are not asked again
    EXPECT_EQ(bus.framesTo(1, regs::kEnableBase), 1);
    EXPECT_EQ(std::count(bus.lib.written.begin(), bus.lib.written.end(), check), 1);
    for (const auto& [ch, status] : c.shown)
        EXPECT_EQ(StatusOf(owner->modules().at(0), ch), status) << "CH" << ch + 1;
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelChanges, ::testing::ValuesIn(kChannelCases),
                         RowName<ChannelCase>);

// The check of the enables gets no answer: the reading is not shown (with a false sensor
// error) and the next poll asks again.
TEST_F(LineOwnerTest, AReadingHeldForACheckThatGetsNoAnswerIsDropped) {
    bus.add(1);
    make(Line({1}));
    runFor(1500);
    bus.write(0, regs::kEnableBase + 6, 0);
    const std::int16_t shown = (*owner->modules().at(0).temps)[6];
    // The module answers the reading at 2 s and is silent for the check after it.
    bus.lib.onWrite = [this, inner = bus.lib.onWrite](int port, const Bytes& frame) {
        if (rtu::WordAt(frame, 2) != regs::kEnableBase + 6) inner(port, frame);
    };
    runFor(1000);
    ModuleState m = owner->modules().at(0);
    EXPECT_EQ((*m.temps)[6], shown);
    EXPECT_EQ(StatusOf(m, 6), ChannelStatus::Value);
    EXPECT_EQ(m.misses, 1);
    EXPECT_EQ(owner->stats().requests.at("no_reply"), 1u);
    bus.lib.onWrite = [this](int port, const Bytes& frame) { bus.hear(port, frame); };
    runFor(1000);
    m = owner->modules().at(0);
    EXPECT_EQ(StatusOf(m, 6), ChannelStatus::Off);
    EXPECT_EQ(m.misses, 0);
}

// Each change is told once, with the module, the line and the reason: a module that answers,
// goes offline and answers again; the line that fails and is open again.
TEST_F(LineOwnerTest, EachChangeOfAModuleOrTheLineIsLoggedOnceWithItsReason) {
    bus.add(1);
    bus.add(2);
    std::vector<std::string> log;
    make(Line({1, 2}));
    owner->setLog([&](Level l, const std::string& s) {
        log.push_back((l == Level::Warning ? "warning: " : l == Level::Info ? "info: " : "") + s);
    });
    runFor(1500);
    bus.power(1, false);
    runFor(30000);  // offline, asked again every 10 s
    bus.power(1, true);
    runFor(12000);
    bus.lib.failCall("sio_write", SIO_WRITETIMEOUT);
    bus.lib.failCall("sio_open", SIO_NODEVICE);
    runFor(6000);
    bus.lib.clearFailures();
    runFor(3000);
    const std::string m1 = "line /dev/fake: module m1 (station 1): ";
    const std::string m2 = "line /dev/fake: module m2 (station 2): ";
    EXPECT_EQ(log, (std::vector<std::string>{
                       "info: line /dev/fake: opened",
                       "info: " + m1 + "answers",
                       "info: " + m2 + "answers",
                       "warning: " + m2 +
                           "offline, no answer to 3 polls in a row (the last: no reply within "
                           "100 ms)",
                       "info: " + m2 + "answers again",
                       "warning: line /dev/fake: failed (writing to the port failed: write "
                       "time-out); opening it again in 2 s",
                       "warning: line /dev/fake: cannot open",
                       "warning: " + m1 +
                           "offline, no answer to 3 polls in a row (the last: "
                           "writing to the port failed: write time-out)",
                       "warning: " + m2 +
                           "offline, no answer to 3 polls in a row (the last: "
                           "writing to the port failed: write time-out)",
                       "info: line /dev/fake: open again",
                       "info: " + m1 + "answers again",
                       "info: " + m2 + "answers again",
                   }));
}

// A module with a period of its own beside the line's: asked at its own rate, the others at
// the line's; a reload that shortens a period takes it at once.
TEST_F(LineOwnerTest, AModuleWithItsOwnPeriodIsAskedAtItsOwnRate) {
    bus.add(1);
    bus.add(2);
    bus.add(3);
    LineConfig l = Line({1, 2, 3});
    l.modules[1].temperatures = 5.0;
    l.modules[2].temperatures = 0.5;
    make(l);
    runFor(10200);
    EXPECT_EQ(bus.framesTo(1, regs::kTempBase), 11);  // 0, 1, ... 10 s
    EXPECT_EQ(bus.framesTo(2, regs::kTempBase), 3);   // 0, 5, 10 s
    // Every half second but for the first cycle's: with the settings of three modules (seven
    // frames each) it takes about two seconds at 9600 bit/s.
    EXPECT_EQ(bus.framesTo(3, regs::kTempBase), 18);
    // The first cycle, with the settings of three modules, takes longer than half a second;
    // after it the modules keep their phase (the line's second and the half seconds fall in
    // one cycle), so no cycle ends after the next was due.
    EXPECT_EQ(owner->stats().overruns, 1u);

    l.modules[1].temperatures = 1.0;  // due at 15 s as it was: now from 11.2 s on
    owner->reconfigure(l.modules, PollConfig{});
    runFor(3500);
    EXPECT_EQ(bus.framesTo(2, regs::kTempBase), 3 + 3);  // 11.2, 12.2, 13.2 s
    EXPECT_EQ(bus.framesTo(1, regs::kTempBase), 11 + 3);
}

TEST_F(LineOwnerTest, SettingsAreReadAgainAtTheirPeriod) {
    bus.add(1);
    PollConfig p;
    p.settings = 5;
    make(Line({1}), p);
    runFor(10500);
    EXPECT_EQ(bus.framesTo(1, regs::kModuleBlockStart), 3);  // at 0, 5 and 10 s
    EXPECT_EQ(bus.framesTo(1, regs::kTempBase), 11);
}

// The channels' settings (type, offset, K, B) are read at the settings period in the catalog's
// read plan, not every cycle; they land in the state, and a setting written and read back shows
// in the state at once.
TEST_F(LineOwnerTest, ChannelSettingsAreReadAtTheSettingsPeriodAndKeptInTheState) {
    bus.add(1);
    bus.write(0, catalog::RegisterOf(catalog::Get(catalog::Id::Type), 2), 31);     // CH3 NTC
    bus.write(0, catalog::RegisterOf(catalog::Get(catalog::Id::Offset), 3), 0xFFF1);  // -1.5
    bus.write(0, catalog::RegisterOf(catalog::Get(catalog::Id::K), 4), 1234);
    bus.write(0, catalog::RegisterOf(catalog::Get(catalog::Id::B), 20), 77);  // its second run
    PollConfig p;
    p.settings = 5;
    make(Line({1}), p);
    runFor(10500);  // cycles every second, the settings at 0, 5 and 10 s

    const std::vector<catalog::Block> plan = catalog::ReadPlan(kSettingIds);
    ASSERT_EQ(plan.size(), 5u);  // type, offset, K, and B in two runs
    for (const catalog::Block& b : plan) {
        EXPECT_EQ(bus.framesTo(1, b.start), 3) << b.start;
        EXPECT_EQ(bus.lib.written.end() !=
                      std::find(bus.lib.written.begin(), bus.lib.written.end(),
                                codec::AppendCRC(rtu::ReadHoldingRequest(1, b.start, b.count))),
                  true)
            << b.start;
    }
    EXPECT_EQ(bus.framesTo(1, regs::kTempBase), 11);
    const ModuleState m = owner->modules().at(0);
    ASSERT_TRUE(m.types && m.offsets && m.ks && m.bs);
    EXPECT_EQ((*m.types)[2], 31);
    EXPECT_EQ((*m.offsets)[3], 0xFFF1);
    EXPECT_EQ((*m.ks)[4], 1234);
    EXPECT_EQ((*m.bs)[20], 77);
    EXPECT_EQ(seen.back().bs, m.bs);

    // A client wrote CH3's offset and K of CH1..CH2 and read them back: in the state at once.
    const std::uint64_t updates = m.updates;
    owner->takeReadBack(1, catalog::RegisterOf(catalog::Get(catalog::Id::Offset), 2), {25});
    owner->takeReadBack(1, catalog::RegisterOf(catalog::Get(catalog::Id::K), 0), {3, 4});
    const ModuleState after = owner->modules().at(0);
    EXPECT_EQ((*after.offsets)[2], 25);
    EXPECT_EQ((*after.ks)[0], 3);
    EXPECT_EQ((*after.ks)[1], 4);
    EXPECT_EQ((*after.ks)[4], 1234);
    EXPECT_EQ(after.updates, updates + 2);
    EXPECT_EQ((*seen.back().offsets)[2], 25);
}

TEST_F(LineOwnerTest, SilentModuleIsUnavailableAfterThreePollsAndAskedEveryTenSeconds) {
    bus.add(1);
    bus.add(2);
    make(Line({1, 2}));
    runFor(2500);
    ASSERT_TRUE(owner->modules().at(1).available);
    // The first cycle, with both modules' settings at 9600 bit/s, ends after the next was due.
    const std::uint64_t overruns = owner->stats().overruns;
    bus.power(1, false);
    const int before = bus.framesTo(2, regs::kTempBase);
    const int firstOk = bus.framesTo(1, regs::kTempBase);

    runFor(1000);  // the cycle at 3 s: one miss
    runFor(1000);  // at 4 s: two misses
    EXPECT_TRUE(owner->modules().at(1).available);
    runFor(1000);  // at 5 s: three misses
    EXPECT_FALSE(owner->modules().at(1).available);
    EXPECT_EQ(owner->modules().at(1).misses, 3);
    EXPECT_FALSE(seen.back().available);
    EXPECT_EQ(seen.back().config.name, "m2");

    // The next 25 s: module 2 asked every ten seconds, module 1 still every second.
    runFor(25000);
    EXPECT_EQ(bus.framesTo(2, regs::kTempBase) - before, 3 + 2);
    EXPECT_EQ(bus.framesTo(1, regs::kTempBase) - firstOk, 28);
    EXPECT_EQ(owner->stats().overruns, overruns);

    bus.power(1, true);
    runFor(10000);
    EXPECT_TRUE(owner->modules().at(1).available);
    EXPECT_TRUE(seen.back().available);
    EXPECT_EQ(bus.framesTo(2, regs::kModuleBlockStart), 2);  // settings again once back
}

TEST_F(LineOwnerTest, ClientRequestGoesBeforeTheNextPollAndClientsShareFairly) {
    bus.add(1);
    bus.add(2);
    bus.add(3);
    PollConfig p;
    p.temperatures = 0.01;  // polls flat out
    make(Line({1, 2, 3}));
    owner = nullptr;
    make(Line({1, 2, 3}), p);
    runFor(2500);  // past the first cycle with the settings

    // Two clients, three requests each, while polls are due all the time.
    std::vector<std::string> order;
    for (int i = 0; i < 3; ++i) {
        for (int client : {10, 20}) {
            owner->submit(client,
                          rtu::ReadHoldingRequest(static_cast<std::uint8_t>(client / 10), 0x1E, 1),
                          [&order, client](const rtu::Reply& r) {
                              EXPECT_EQ(r.outcome, rtu::Outcome::Ok);
                              order.push_back("c" + std::to_string(client));
                          });
        }
    }
    const std::size_t written = bus.lib.written.size();
    for (int i = 0; i < 12; ++i) owner->step();
    // Turns: client, poll, client, poll ... and the clients in turn.
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order, (std::vector<std::string>{"c10", "c20", "c10", "c20", "c10", "c20"}));
    for (std::size_t i = 0; i < 12; ++i) {
        const Bytes& f = bus.lib.written.at(written + i);
        const bool client = rtu::WordAt(f, 2) == 0x1E && rtu::WordAt(f, 4) == 1;
        EXPECT_EQ(client, i % 2 == 0) << "frame " << i;
    }
    EXPECT_GT(owner->stats().overruns, 0u);  // 3 modules cannot be read in 10 ms at 9600
    EXPECT_EQ(owner->stats().clientRequests, 6u);
}

// A job that has the line alone (a scan, commissioning): it starts after the transaction on
// the wire, nothing else is sent while it runs (polls wait, a client's request waits), it gets
// the port at the line's settings, and after it the line is opened again at its own settings,
// the client is served and the polls due meanwhile are asked at once.
TEST_F(LineOwnerTest, ALentLineIsTheJobsAloneAndPollsResumeAfter) {
    bus.add(1);
    bus.add(2);
    std::vector<std::string> log;
    make(Line({1, 2}));
    owner->setLog([&](Level, const std::string& m) { log.push_back(m); });
    runFor(1500);
    const int polledBefore = bus.framesTo(1, regs::kTempBase);
    ASSERT_GE(polledBefore, 2);

    bool ran = false, answered = false;
    std::size_t sentDuring = 0;
    std::uint64_t jobEnd = 0;
    owner->lend([&](const LineOwner::Loan& loan) {
        ran = true;
        EXPECT_TRUE(owner->lent());
        EXPECT_EQ(loan.port, FakeBus::kPort);
        EXPECT_EQ(loan.line.settings.baud, 9600);
        const std::size_t atStart = bus.lib.written.size();
        owner->submit(3, rtu::ReadHoldingRequest(2, 0x1E, 1), [&](const rtu::Reply& r) {
            EXPECT_EQ(r.outcome, rtu::Outcome::Ok);
            answered = true;
        });
        bus.lib.sio_ioctl(loan.port, BaudToCode(19200), LineMode(LineSettings{19200}));
        bus.clock.advance(3000);  // the job's own exchanges, three polls' worth
        sentDuring = bus.lib.written.size() - atStart;
        jobEnd = bus.clock.now();
    });
    owner->step();
    ASSERT_TRUE(ran);
    EXPECT_FALSE(owner->lent());
    EXPECT_EQ(sentDuring, 0u);
    EXPECT_FALSE(answered);  // it waited for the job
    const std::size_t after = bus.lib.written.size();
    runFor(100);
    EXPECT_TRUE(answered);
    ASSERT_GT(bus.lib.written.size(), after);
    EXPECT_EQ(bus.lib.written.at(after), codec::AppendCRC(rtu::ReadHoldingRequest(2, 0x1E, 1)));
    EXPECT_GT(bus.framesTo(1, regs::kTempBase), polledBefore);  // asked at once, not 1 s later
    EXPECT_LT(bus.clock.now() - jobEnd, 1000u);
    runFor(2000);
    EXPECT_TRUE(owner->modules().at(0).available);  // answers at 9600 again
    EXPECT_TRUE(owner->modules().at(1).available);
    EXPECT_EQ(std::count(log.begin(), log.end(), "line /dev/fake: open again"), 0);
}

TEST_F(LineOwnerTest, ForgottenClientsRequestsAreNotSent) {
    bus.add(1);
    make(Line({1}));
    runFor(100);
    bool answered = false;
    owner->submit(5, rtu::ReadHoldingRequest(1, 0x1E, 1),
                  [&](const rtu::Reply&) { answered = true; });
    owner->forget(5);
    runFor(2000);
    EXPECT_FALSE(answered);
    EXPECT_EQ(owner->stats().clientRequests, 0u);
}

TEST_F(LineOwnerTest, LineThatGoesAwayIsOpenedAgainAndPollsResume) {
    bus.add(1);
    make(Line({1}));
    runFor(1500);
    ASSERT_TRUE(owner->stats().portOpen);
    bus.lib.failCall("sio_write", SIO_WRITETIMEOUT);
    bus.lib.failCall("sio_open", SIO_NODEVICE);
    runFor(5000);
    EXPECT_FALSE(owner->stats().portOpen);
    EXPECT_FALSE(owner->modules().at(0).available);
    EXPECT_GT(owner->stats().requests.at("port_error"), 0u);
    bus.lib.clearFailures();
    runFor(5000);
    EXPECT_TRUE(owner->stats().portOpen);
    EXPECT_TRUE(owner->modules().at(0).available);
}

// A reload that changes the line's modules: the line stays open, the modules kept go on with
// their readings, availability and settings schedule; the one removed is asked no more, the
// one added is asked from the next cycle on and told to the observer at once.
TEST_F(LineOwnerTest, NewModulesAreTakenInPlace) {
    bus.add(1);
    bus.add(2);
    bus.add(3);
    std::vector<std::string> log;
    make(Line({1, 2}));
    owner->setLog([&](Level, const std::string& s) { log.push_back(s); });
    runFor(2500);
    ASSERT_TRUE(owner->modules().at(0).available && owner->modules().at(1).available);
    const ModuleState kept = owner->modules().at(0);
    const int blocksOf1 = bus.framesTo(1, regs::kModuleBlockStart);
    const int tempsOf2 = bus.framesTo(2, regs::kTempBase);

    LineConfig next = Line({3, 1});  // 2 removed, 3 added in front of 1
    next.modules[1].unit = 11;       // a new unit id for the module kept
    seen.clear();
    owner->reconfigure(next.modules, PollConfig{});
    owner->step();
    ASSERT_EQ(seen.size(), 1u);  // the module added, as it is: not yet asked
    EXPECT_EQ(seen[0].config.station, 3);
    EXPECT_FALSE(seen[0].available);
    const std::vector<ModuleState> now = owner->modules();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[1].config.unit, 11);
    EXPECT_TRUE(now[1].available);
    EXPECT_EQ(now[1].temps, kept.temps);
    EXPECT_EQ(now[1].block->randomId, kept.block->randomId);

    runFor(3000);
    EXPECT_EQ(bus.framesTo(2, regs::kTempBase), tempsOf2);
    EXPECT_EQ(bus.framesTo(3, regs::kModuleBlockStart), 1);
    EXPECT_GE(bus.framesTo(3, regs::kTempBase), 3);
    EXPECT_EQ(bus.framesTo(1, regs::kModuleBlockStart), blocksOf1);  // not due again
    EXPECT_TRUE(owner->modules().at(0).available);
    EXPECT_EQ(std::count(log.begin(), log.end(), "line /dev/fake: opened"), 1);  // once only
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("open again") != l.npos; }),
              0);
    EXPECT_EQ(owner->stats().requests.at("no_reply"), 0u);
}

// New names of a kept module's channels reach the outputs at once, not only with the next
// reading that differs.
TEST_F(LineOwnerTest, NewChannelNamesAreToldAtOnce) {
    bus.add(1);
    make(Line({1}));
    runFor(1500);
    LineConfig next = Line({1});
    next.modules[0].channelNames = {{1, "flue gas"}};
    seen.clear();
    owner->reconfigure(next.modules, PollConfig{});
    owner->step();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].config.channelName(1), "flue gas");
    EXPECT_TRUE(seen[0].available);  // the module goes on as it was
}

TEST_F(LineOwnerTest, UnavailableModuleStaysUnavailableAcrossAReload) {
    bus.add(1);
    bus.add(2);
    make(Line({1, 2}));
    runFor(1500);
    bus.power(1, false);
    runFor(3000);
    ASSERT_FALSE(owner->modules().at(1).available);
    const int asked = bus.framesTo(2, regs::kTempBase);
    // The poll period changes and a module is added; module 2 keeps its misses and is asked
    // at its ten-second retry, not at every cycle.
    PollConfig p;
    p.temperatures = 0.5;
    owner->reconfigure(Line({1, 2, 4}).modules, p);
    runFor(5000);
    EXPECT_FALSE(owner->modules().at(1).available);
    EXPECT_EQ(owner->modules().at(1).misses, 3);
    EXPECT_LE(bus.framesTo(2, regs::kTempBase) - asked, 1);
    EXPECT_GE(bus.framesTo(1, regs::kTempBase), 1 + 4 + 9);  // now every half second
}

// A reload in the middle of a cycle: the reads of the module removed that were still queued
// are not sent; the others are.
TEST_F(LineOwnerTest, QueuedReadsOfARemovedModuleAreDropped) {
    bus.add(1);
    bus.add(2);
    make(Line({1, 2}));
    owner->step();  // opens, starts the first cycle and sends module 1's first read
    const int before = bus.framesTo(2, regs::kModuleBlockStart);
    owner->reconfigure(Line({1}).modules, PollConfig{});
    runFor(500);
    EXPECT_EQ(bus.framesTo(2, regs::kModuleBlockStart), before);
    EXPECT_EQ(bus.framesTo(2, regs::kTempBase), 0);
    EXPECT_EQ(bus.framesTo(1, regs::kTempBase), 1);
    EXPECT_EQ(owner->stats().cycles, 1u);
}

TEST_F(LineOwnerTest, PollDurationsGoIntoTheHistogram) {
    bus.add(1);
    bus.add(2);
    make(Line({1, 2}));
    runFor(3500);
    const LineStats s = owner->stats();
    EXPECT_EQ(s.cycles, 4u);
    EXPECT_EQ(s.durationCount, 4u);
    EXPECT_GT(s.durationSum, 0.0);
    // At 9600 a cycle of two modules' temperatures takes about 2 x 85 ms.
    EXPECT_EQ(s.bucketCounts.back(), 4u);
    EXPECT_EQ(s.bucketCounts[0], 0u);
}

}  // namespace
}  // namespace kv52::daemon::test

namespace kv52::daemon::test {
namespace {

// Modules tell a request from the answer before it by 3.5 characters of quiet, which on a line
// with parity or two stop bits (11 or 12 bits a character) is longer than at 8N1.
TEST(LineOwnerQuietTest, TheNextModuleIsAskedOnceTheLineWasQuiet35Characters) {
    for (const LineSettings line :
         {LineSettings{9600, Parity::None, 1}, LineSettings{9600, Parity::Even, 1},
          LineSettings{9600, Parity::None, 2}, LineSettings{9600, Parity::Even, 2}}) {
        SCOPED_TRACE(LineText(line));
        FakeBus bus(line);
        bus.add(1);
        bus.add(2);
        LineConfig l = Line({1, 2});
        l.settings = line;
        l.timeoutMs = 200;  // the fake's replies come whole: 32 registers take 86 ms at 8E2
        LineOwner o(l, PollConfig{}, bus.lib, FakeBus::kPort, bus.clock, bus.sleeper);
        o.setOpener([&] { return bus.open(); });
        o.setIdleWait([&](std::uint32_t ms) { bus.clock.advance(ms); });
        while (bus.clock.now() < 3000) o.step();
        EXPECT_GT(bus.framesTo(2, regs::kTempBase), 1);
        ASSERT_TRUE(bus.shortestQuiet.has_value());
        EXPECT_GE(static_cast<double>(*bus.shortestQuiet), FrameGapMs(line));
    }
}

// Flat out, the owner leaves no gap of its own between transactions: eight modules at
// 115200 bit/s take a cycle within 1.2 times the wire limit (requests, replies, the module's
// turnaround before each reply and the quiet after it before the next module's request, each
// 3.5 characters: 1.75 ms at this rate), the engine's 1 ms reading step included.
TEST_F(LineOwnerTest, FlatOutCycleStaysNearTheWireLimit) {
    FakeBus fast(115200);
    for (int s = 1; s <= 8; ++s) fast.add(s);
    PollConfig p;
    p.temperatures = 0.01;
    p.settings = 3600;
    LineConfig l = Line({1, 2, 3, 4, 5, 6, 7, 8}, 115200);
    LineOwner o(l, p, fast.lib, FakeBus::kPort, fast.clock, fast.sleeper);
    o.setOpener([&] { return fast.open(); });
    o.setIdleWait([&](std::uint32_t ms) { fast.clock.advance(ms); });
    while (fast.clock.now() < 1000) o.step();  // past the first cycle with the settings
    const LineStats before = o.stats();
    while (fast.clock.now() < 11000) o.step();
    const LineStats after = o.stats();
    const double cycleMs = (after.durationSum - before.durationSum) * 1000.0 /
                           static_cast<double>(after.durationCount - before.durationCount);
    const double wireMs = 8 * ((8 + 69) * 10 * 1000.0 / 115200 + 2 * 1.75);
    EXPECT_LT(cycleMs, 1.2 * wireMs) << cycleMs << " ms against " << wireMs;
    EXPECT_EQ(after.overruns - before.overruns, after.cycles - before.cycles);  // flat out
}

}  // namespace
}  // namespace kv52::daemon::test
