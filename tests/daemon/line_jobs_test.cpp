// Jobs on a lent line: the scan's plan for each kind of port, a scan through the line owner in
// virtual time, and what a scan found against the configuration.
#include "daemon/line_jobs.h"

#include <gtest/gtest.h>

#include "fake_bus.h"

namespace kv52::daemon::test {
namespace {

LineConfig Line(const std::string& port, std::vector<int> stations) {
    LineConfig l;
    l.port = port;
    l.settings.baud = 9600;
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

struct PlanCase {
    const char* port;
    bool everyRate;
    bool rollCall;
};

TEST(ScanPlanTest, EveryRateWhereTheLineCanChangeItElseTheLinesOwn) {
    // clang-format off
    const PlanCase cases[] = {
        {"/dev/ttyUSB0", true, true},
        {"rfc2217://host:4000", true, true},
        {"tcp://host:4000", false, true},
        {"modbus-tcp://host:502", false, false},
    };
    // clang-format on
    for (const PlanCase& c : cases) {
        const bus::ScanPlan p = ScanPlanFor(Line(c.port, {1}));
        if (c.everyRate) {
            EXPECT_EQ(p.bauds, bus::ModuleRates()) << c.port;
            EXPECT_EQ(p.stops, (std::vector<int>{1, 2})) << c.port;
        } else {
            EXPECT_EQ(p.bauds, std::vector<long>{9600}) << c.port;
            EXPECT_EQ(p.stops, std::vector<int>{1}) << c.port;
        }
        EXPECT_EQ(p.rollCall, c.rollCall) << c.port;
    }
}

// Through the line owner: the scan runs on the lent line, finds the modules, and the polls go
// on after it.
TEST(ScanLineTest, FindsTheModulesOnALentLineAndPollsGoOn) {
    FakeBus bus;
    for (int s : {1, 2, 5}) bus.add(s);
    const LineConfig line = Line("tcp://server:4000", {1, 2, 3});
    LineOwner owner(line, {}, bus.lib, FakeBus::kPort, bus.clock, bus.sleeper);
    owner.setOpener([&] { return bus.open(); });
    owner.setIdleWait([&](std::uint32_t ms) { bus.clock.advance(ms); });
    for (int i = 0; i < 10; ++i) owner.step();
    std::optional<bus::ScanResult> result;
    std::vector<std::string> steps;
    owner.lend([&](const LineOwner::Loan& loan) {
        result = ScanLine(loan, [&](std::string s) { steps.push_back(std::move(s)); });
    });
    owner.step();
    ASSERT_TRUE(result);
    EXPECT_EQ(steps, std::vector<std::string>{"scanning at " + LineText(line.settings)});
    const ScanVerdict v = CompareScan(*result, line);
    std::vector<int> as, missing, other;
    for (const auto& e : v.asConfigured) as.push_back(e.station);
    for (const auto& e : v.missing) missing.push_back(e.station);
    for (const auto& e : v.notConfigured) other.push_back(e.station);
    EXPECT_EQ(as, (std::vector<int>{1, 2}));
    EXPECT_EQ(missing, std::vector<int>{3});
    EXPECT_EQ(other, std::vector<int>{5});
    EXPECT_TRUE(v.collisions.empty());
    const int before = bus.framesTo(1, regs::kTempBase);
    for (int i = 0; i < 10; ++i) owner.step();
    EXPECT_GT(bus.framesTo(1, regs::kTempBase), before);
}

// A configured module found at other settings than the line's is not as configured; a
// collision at a configured station is a collision, not missing.
TEST(CompareScanTest, SortsWhatWasFoundAgainstTheConfiguration) {
    const LineConfig line = Line("/dev/ttyUSB0", {1, 2, 3});
    bus::ScanResult r;
    LineSettings fast{19200};
    r.found.push_back({1, line.settings, {}, false});
    r.found.push_back({2, fast, {}, false});
    r.found.push_back({3, line.settings, {}, true});
    r.found.push_back({9, line.settings, {}, false});
    const ScanVerdict v = CompareScan(r, line);
    ASSERT_EQ(v.asConfigured.size(), 1u);
    EXPECT_EQ(v.asConfigured[0].name, "m1");
    ASSERT_EQ(v.notConfigured.size(), 2u);
    EXPECT_EQ(v.notConfigured[0].station, 2);
    EXPECT_EQ(v.notConfigured[0].line.baud, 19200);
    EXPECT_EQ(v.notConfigured[1].station, 9);
    ASSERT_EQ(v.missing.size(), 1u);
    EXPECT_EQ(v.missing[0].station, 2);
    ASSERT_EQ(v.collisions.size(), 1u);
    EXPECT_EQ(v.collisions[0].name, "m3");
}

}  // namespace
}  // namespace kv52::daemon::test
