/*
 * Checks the virtual clock, its timers and the event type by moving time by hand and comparing the
 * exact order of calls. A timer is made by a clock, given an interval and a handler, then enabled;
 * it ticks as that clock is advanced, so no test waits in real time. TickLog turns ticks into text
 * such as "b@30", and one comparison covers name, moment and order. Timers and events follow the
 * same rule for changes made during a call: a removed handler is skipped at once, an added one
 * waits for the next round.
 */
#include "platform/virtual_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/event.h"

namespace kv52 {
namespace {

// Records "<name>@<virtual ms>" for every tick.
struct TickLog {
    VirtualClock& clock;
    std::vector<std::string> lines;
    // The handler keeps a pointer to this log and a copy of the name, so the log must stay in
    // place for as long as the timer can tick. The tests declare it before their timers for that
    // reason.
    ITimer::Handler recorder(const std::string& name) {
        return [this, name] { lines.push_back(name + "@" + std::to_string(clock.now())); };
    }
};

TEST(VirtualTimer, FiresInDueOrderAndBreaksTiesByArmingOrder) {
    VirtualClock clock;
    TickLog log{clock, {}};
    auto a = clock.makeTimer();
    auto b = clock.makeTimer();
    auto c = clock.makeTimer();
    a->setInterval(50);
    b->setInterval(30);
    c->setInterval(50);
    a->subscribe(log.recorder("a"));
    b->subscribe(log.recorder("b"));
    c->subscribe(log.recorder("c"));
    c->setEnabled(true);  // armed before a: wins the tie at 50
    a->setEnabled(true);
    b->setEnabled(true);

    // Ticks due exactly at the end of the span still run, hence the two at 100. The tie there goes
    // to c again, because c was also re-armed first at 50.
    clock.advance(100);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"b@30", "c@50", "a@50", "b@60", "b@90", "c@100",
                                                    "a@100"}));
    EXPECT_EQ(clock.now(), 100u);
    EXPECT_EQ(a->tickCount(), 2);
}

// A new interval counts from the moment it is set: 30 + 100 = 130, and the next tick at 230 is out
// of sight. Switching off and on starts a full 50 ms again, at 80. Enabling a running timer must
// change nothing, or code that enables repeatedly could hold off its tick for good.
TEST(VirtualTimer, EnablingAndSettingTheIntervalRestartTheCount) {
    const struct {
        const char* name;
        std::function<void(VirtualTimer&)> at30;  // done at 30 ms into a 50 ms timer
        std::vector<std::string> expected;        // ticks up to 200 ms
    } rows[] = {
        {"NothingChanged", [](VirtualTimer&) {}, {"t@50", "t@100", "t@150", "t@200"}},
        {"NewInterval", [](VirtualTimer& t) { t.setInterval(100); }, {"t@130"}},
        {"DisableThenEnable",
         [](VirtualTimer& t) {
             t.setEnabled(false);
             t.setEnabled(true);
         },
         {"t@80", "t@130", "t@180"}},
        {"EnableWhileEnabledKeepsCount", [](VirtualTimer& t) { t.setEnabled(true); },
         {"t@50", "t@100", "t@150", "t@200"}},
        {"Disabled", [](VirtualTimer& t) { t.setEnabled(false); }, {}},
    };
    for (const auto& r : rows) {
        VirtualClock clock;
        TickLog log{clock, {}};
        auto t = clock.makeTimer();
        t->setInterval(50);
        t->subscribe(log.recorder("t"));
        t->setEnabled(true);
        clock.advance(30);
        r.at30(*t);
        clock.advance(170);
        EXPECT_EQ(log.lines, r.expected) << r.name;
    }
}

TEST(VirtualTimer, EverySubscriberGetsEachTickInSubscriptionOrder) {
    VirtualClock clock;
    TickLog log{clock, {}};
    auto t = clock.makeTimer();
    t->setInterval(10);
    t->subscribe(log.recorder("first"));
    const int second = t->subscribe(log.recorder("second"));
    t->subscribe(log.recorder("third"));
    t->setEnabled(true);
    clock.advance(10);
    t->unsubscribe(second);
    clock.advance(10);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"first@10", "second@10", "third@10", "first@20",
                                                    "third@20"}));
}

TEST(VirtualTimer, HandlersMayChangeTheirTimerDuringATick) {
    VirtualClock clock;
    TickLog log{clock, {}};
    auto t = clock.makeTimer();
    t->setInterval(10);
    // Still 0 until the second subscribe returns its token. The handler sets it back to 0, so its
    // changes happen in the first tick only, and the new interval counts from that tick: 10 + 25 =
    // 35, then 60.
    int lateToken = 0;
    // The first handler removes the later one (not called in this tick), adds one (called from
    // the next tick on) and switches to a 25 ms one-shot rhythm.
    t->subscribe([&] {
        log.lines.push_back("h@" + std::to_string(clock.now()));
        if (lateToken) {
            t->unsubscribe(lateToken);
            lateToken = 0;
            t->subscribe(log.recorder("added"));
            t->setInterval(25);
        }
    });
    lateToken = t->subscribe(log.recorder("removed"));
    t->setEnabled(true);
    clock.advance(60);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"h@10", "h@35", "added@35", "h@60", "added@60"}));
}

TEST(VirtualTimer, AOneShotSwitchesItselfOffAndATimerMayDieInItsOwnTick) {
    VirtualClock clock;
    int shots = 0;
    auto oneShot = clock.makeTimer();
    oneShot->setInterval(300);
    oneShot->subscribe([&] {
        ++shots;
        oneShot->setEnabled(false);
    });
    oneShot->setEnabled(true);

    auto doomed = clock.makeTimer();
    doomed->setInterval(5);
    // The handler destroys the timer that is calling it, so the tick code must not touch the timer
    // once its handlers have returned.
    doomed->subscribe([&] { doomed.reset(); });
    doomed->setEnabled(true);

    clock.advance(1000);
    EXPECT_EQ(shots, 1);
    EXPECT_EQ(doomed, nullptr);
}

TEST(VirtualClock, TickCounterIsThirtyTwoBitsAndWraps) {
    VirtualClock clock(0xFFFFFFF0u);
    EXPECT_EQ(clock.GetTickCount(), 0xFFFFFFF0u);
    const std::uint32_t before = clock.GetTickCount();
    // 0xFFFFFFF0 + 0x20 exceeds 32 bits and leaves 0x10. Elapsed time must therefore be taken as
    // an unsigned difference; comparing the two readings directly would put the later one first.
    clock.advance(0x20);
    EXPECT_EQ(clock.GetTickCount(), 0x10u);
    EXPECT_EQ(clock.GetTickCount() - before, 0x20u) << "unsigned difference across the wrap";
}

// The hook runs ahead of the posted work in each pump. Work posted from within a pump waits for
// the next, so a job that keeps posting itself cannot trap a pump forever.
TEST(VirtualClock, PumpRunsPostedWorkOnceAndTheHook) {
    VirtualClock clock;
    std::vector<std::string> seen;
    clock.setOnPump([&] { seen.push_back("hook"); });
    clock.post([&] {
        seen.push_back("posted");
        clock.post([&] { seen.push_back("posted-later"); });  // waits for the next pump
    });
    clock.processPendingEvents();
    clock.processPendingEvents();
    clock.processPendingEvents();
    EXPECT_EQ(seen, (std::vector<std::string>{"hook", "posted", "hook", "posted-later", "hook"}));
    EXPECT_EQ(clock.pumpCount(), 3);
}

// The condition is looked at between steps. With steps of 30 the tick at 50 is noticed at 60, and
// with a limit of 40 the clock gives up at 41, the first step beyond it.
TEST(VirtualClock, AdvanceUntilStopsWhenTheConditionHolds) {
    const struct {
        std::uint64_t limit;
        std::uint64_t step;
        bool held;
        std::uint64_t endsAt;
    } rows[] = {{1000, 1, true, 50}, {40, 1, false, 41}, {1000, 0, true, 50}, {1000, 30, true, 60}};
    for (const auto& r : rows) {
        VirtualClock clock;
        auto t = clock.makeTimer();
        bool fired = false;
        t->setInterval(50);
        t->subscribe([&] { fired = true; });
        t->setEnabled(true);
        EXPECT_EQ(clock.advanceUntil([&] { return fired; }, r.limit, r.step), r.held);
        EXPECT_EQ(clock.now(), r.endsAt) << "limit " << r.limit << " step " << r.step;
    }
}

TEST(Event, ReachesEveryListenerAndCarriesReferences) {
    Event<int&> ev;
    std::vector<int> order;
    ev.subscribe([&](int& v) {
        order.push_back(1);
        v += 1;
    });
    const int second = ev.subscribe([&](int& v) {
        order.push_back(2);
        v *= 10;
    });
    // Both listeners work on this one variable in turn: 1 + 1 = 2, then 2 * 10 = 20. The reverse
    // order would give 11.
    int value = 1;
    ev.raise(value);
    EXPECT_EQ(value, 20);
    ev.unsubscribe(second);
    ev.raise(value);
    EXPECT_EQ(value, 21);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(ev.listenerCount(), 1u);
}

TEST(Event, ListenersChangedWhileRaisingTakeEffectAsDocumented) {
    Event<> ev;
    std::vector<std::string> seen;
    int victim = 0;
    ev.subscribe([&] {
        seen.push_back("a");
        if (victim) {
            ev.unsubscribe(victim);  // removed: not called in this raise
            victim = 0;
            ev.subscribe([&] { seen.push_back("new"); });  // waits for the next raise
        }
    });
    victim = ev.subscribe([&] { seen.push_back("victim"); });
    ev.raise();
    ev.raise();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "new"}));
}

TEST(TimerSubscription, EndsWithItsOwnerAndMoves) {
    VirtualClock clock;
    auto t = clock.makeTimer();
    t->setInterval(10);
    t->setEnabled(true);
    int ticks = 0;
    {
        TimerSubscription sub(*t, [&] { ++ticks; });
        clock.advance(10);
        // The subscription passes to the new object and the old one lets go: one tick at 10 and
        // one at 20, neither lost nor doubled. Leaving the block ends it, so the tick at 30 goes
        // unheard.
        TimerSubscription moved(std::move(sub));
        clock.advance(10);
    }
    clock.advance(10);
    EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace kv52
