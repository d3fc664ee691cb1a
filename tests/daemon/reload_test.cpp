// The reload plan: for pairs of configurations (the one in force, the one read again), what
// becomes of every line, which listeners start again and which modules' topics are cleared.
#include "daemon/reload.h"

#include <gtest/gtest.h>

#include <functional>

#include "row_name.h"

namespace kv52::daemon::test {
namespace {

// Each case edits a copy of one base configuration, has PlanReload compare it with the unedited
// one, and checks the plan: an action per line, a flag per listener and the names whose topics are
// cleared. Lines are matched by port, not by position. In the table, Keep leaves a line alone,
// Update goes with changes to its modules or the polling, Restart with changes to its serial
// settings or time-out, and Open and Close with a port that is new or gone. A unit of 0 in the
// module helper means the same number as the station.
ModuleConfig Module(int station, std::string name, int unit = 0) {
    ModuleConfig m;
    m.station = station;
    m.name = std::move(name);
    m.unit = unit ? unit : station;
    return m;
}

// Two lines: /dev/a with boiler-1 (1) and boiler-2 (2), /dev/b with kiln (3); all outputs on.
Config Base() {
    // Built afresh at each call, so the old and the next configuration share nothing and a case
    // can edit one without touching the other.
    Config c;
    c.name = "plant";
    // The outputs are optional. All are set here so that a case can write through them, as in
    // `c.prometheus->listen`, or reset them.
    c.mqtt = MqttConfig{};
    c.prometheus = PrometheusConfig{};
    c.modbusTcp = ModbusTcpConfig{};
    LineConfig a;
    a.port = "/dev/a";
    a.modules = {Module(1, "boiler-1"), Module(2, "boiler-2")};
    LineConfig b;
    b.port = "/dev/b";
    b.modules = {Module(3, "kiln")};
    c.lines = {a, b};
    return c;
}

using A = LineAction;

struct Case {
    // RowName turns this into the test's name, so two rows must still differ once blanks and
    // punctuation have become underscores; gtest wants unique names.
    const char* what;
    std::function<void(Config&)> change;
    // Per port, in the plan's order.
    std::vector<std::pair<std::string, LineAction>> lines;
    // Filled by position: a row that expects retired names must spell out all three flags first,
    // and a row that stops early expects no listener restarted and nothing cleared.
    bool prometheus = false, mqtt = false, modbusTcp = false;
    std::vector<std::string> retired = {};
};

// The lines expected come in the order of the old configuration, with new ports after them; that
// is why swapping the two lines still gives /dev/a first.
const Case kCases[] = {
    {"nothing changed", [](Config&) {}, {{"/dev/a", A::Keep}, {"/dev/b", A::Keep}}},
    {"only the places in the file moved",
     [](Config& c) {
         // These fields record where an entry stands in the file. If the comparison counted them,
         // a comment added at the top would look like a change to each line below it.
         c.lines[0].line = 40;
         c.lines[0].modules[0].line = 41;
         c.lines[0].modules[0].stationLine = 42;
     },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Keep}}},
    {"a module added to one line",
     [](Config& c) { c.lines[1].modules.push_back(Module(4, "kiln-2")); },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Update}}},
    {"a module removed: its topics cleared",
     [](Config& c) { c.lines[0].modules.pop_back(); },
     {{"/dev/a", A::Update}, {"/dev/b", A::Keep}},
     false,
     false,
     false,
     {"boiler-2"}},
    {"a module renamed: the old name cleared",
     [](Config& c) { c.lines[0].modules[1].name = "kettle"; },
     {{"/dev/a", A::Update}, {"/dev/b", A::Keep}},
     false,
     false,
     false,
     {"boiler-2"}},
    {"a channel named: the module goes on",
     [](Config& c) { c.lines[1].modules[0].channelNames[7] = "return"; },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Update}}},
    {"a unit id changed: the module goes on",
     [](Config& c) { c.lines[1].modules[0].unit = 30; },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Update}}},
    {"a module moved to the other line keeps its topics",
     [](Config& c) {
         // Copied before the pop, which would destroy it. boiler-2 is then missing from its old
         // line but present on the other, so names to clear must be looked up across all lines;
         // clearing it would wipe topics still in use.
         c.lines[1].modules.push_back(c.lines[0].modules[1]);
         c.lines[0].modules.pop_back();
     },
     {{"/dev/a", A::Update}, {"/dev/b", A::Update}}},
    {"the poll periods: every line in place",
     [](Config& c) { c.poll.temperatures = 5; },
     {{"/dev/a", A::Update}, {"/dev/b", A::Update}}},
    {"a rate changed: that line opened again",
     [](Config& c) { c.lines[1].settings.baud = 19200; },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Restart}}},
    {"parity, stop bits, time-out, retries: opened again",
     [](Config& c) {
         // One setting on each line, so both must restart: parity is part of the port's settings,
         // the time-out belongs to the line itself.
         c.lines[0].settings.parity = Parity::Even;
         c.lines[1].timeoutMs = 500;
     },
     {{"/dev/a", A::Restart}, {"/dev/b", A::Restart}}},
    {"a line removed: closed, its modules cleared",
     [](Config& c) { c.lines.erase(c.lines.begin()); },
     {{"/dev/a", A::Close}, {"/dev/b", A::Keep}},
     false,
     false,
     false,
     {"boiler-1", "boiler-2"}},
    {"a line added",
     [](Config& c) {
         LineConfig l;
         l.port = "tcp://127.0.0.1:4001";
         l.modules = {Module(1, "dryer")};
         c.lines.push_back(l);
     },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Keep}, {"tcp://127.0.0.1:4001", A::Open}}},
    {"lines in another order are the same lines",
     [](Config& c) { std::swap(c.lines[0], c.lines[1]); },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Keep}}},
    {"a line's port renamed: closed and the new one opened",
     [](Config& c) { c.lines[1].port = "/dev/c"; },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Close}, {"/dev/c", A::Open}}},
    {"metrics address",
     [](Config& c) { c.prometheus->listen.port = 9999; },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Keep}},
     true},
    {"metrics switched off",
     [](Config& c) { c.prometheus.reset(); },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Keep}},
     true},
    {"writes allowed",
     [](Config& c) { c.modbusTcp->allowWrites = true; },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Keep}},
     false,
     false,
     true},
    {"broker port",
     [](Config& c) { c.mqtt->port = 8883; },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Keep}},
     false,
     true},
    {"instance name: in the topics, so MQTT starts again",
     [](Config& c) { c.name = "plant-b"; },
     {{"/dev/a", A::Keep}, {"/dev/b", A::Keep}},
     false,
     true},
};

class ReloadPlanTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReloadPlanTest, EachLineAndListener) {
    const Case& c = GetParam();
    const Config old = Base();
    Config next = Base();
    c.change(next);
    const ReloadPlan plan = PlanReload(old, next);
    std::vector<std::pair<std::string, LineAction>> lines;
    for (const LinePlan& l : plan.lines) {
        lines.push_back({l.port, l.action});
        // The indexes point at the line of that port in each configuration.
        if (l.oldIndex >= 0) {
            // A negative index means that the configuration has no such line. `at` makes an index
            // past the end fail the test instead of reading beyond the vector.
            EXPECT_EQ(old.lines.at(static_cast<std::size_t>(l.oldIndex)).port, l.port);
        }
        if (l.newIndex >= 0) {
            EXPECT_EQ(next.lines.at(static_cast<std::size_t>(l.newIndex)).port, l.port);
        }
        // Holds in both directions: a line without an old index must be opened, and an opened line
        // has no old index. The next check does the same for closing.
        EXPECT_EQ(l.oldIndex < 0, l.action == LineAction::Open);
        EXPECT_EQ(l.newIndex < 0, l.action == LineAction::Close);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(plan.prometheus, c.prometheus);
    EXPECT_EQ(plan.mqtt, c.mqtt);
    EXPECT_EQ(plan.modbusTcp, c.modbusTcp);
    // Compared as a sequence, so the order counts too: boiler-1 before boiler-2 when their line
    // goes.
    EXPECT_EQ(plan.retired, c.retired);
}

INSTANTIATE_TEST_SUITE_P(Configs, ReloadPlanTest, ::testing::ValuesIn(kCases),
                         RowName<Case>);

TEST(ReloadPlan, ChangesNothingOnlyWhenNothingChanged) {
    EXPECT_TRUE(PlanReload(Base(), Base()).changesNothing());
    Config next = Base();
    // A unit id is the smallest kind of change, an Update of one line, and must already count.
    next.lines[0].modules[0].unit = 9;
    EXPECT_FALSE(PlanReload(Base(), next).changesNothing());
    next = Base();
    // Here the lines are equal and just an output is gone, so changesNothing has to look at the
    // listeners as well as the line actions.
    next.mqtt.reset();
    EXPECT_FALSE(PlanReload(Base(), next).changesNothing());
}

}  // namespace
}  // namespace kv52::daemon::test
