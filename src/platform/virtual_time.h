// Virtual time for tests: a tick counter, timers that fire in due order, and an event pump.
// Nothing here sleeps; a test moves time forward with advance().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/seams.h"
#include "platform/steady_clock.h"

namespace kv52 {

class VirtualClock;

class VirtualTimer final : public ITimer {
public:
    explicit VirtualTimer(VirtualClock& clock);
    ~VirtualTimer() override;
    void setInterval(int ms) override;
    int interval() const override { return m_interval; }
    void setEnabled(bool on) override;
    bool enabled() const override { return m_enabled; }
    int subscribe(Handler handler) override;
    void unsubscribe(int token) override;

    std::uint64_t dueAt() const { return m_due; }
    int tickCount() const { return m_ticks; }

private:
    friend class VirtualClock;
    void fire();
    void restartCount();

    VirtualClock& m_clock;
    int m_interval = 0;
    bool m_enabled = false;
    std::uint64_t m_due = 0;
    std::uint64_t m_seq = 0;  // order of arming, to break ties between timers due at once
    int m_ticks = 0;
    int m_nextToken = 0;
    std::shared_ptr<std::vector<std::pair<int, std::shared_ptr<Handler>>>> m_handlers;
};

class VirtualClock final : public ITickCounter, public IEventPump {
public:
    explicit VirtualClock(std::uint32_t startTick = 0) : m_tickBase(startTick) {}

    std::uint32_t GetTickCount() override {
        return static_cast<std::uint32_t>(m_tickBase + m_now);
    }
    // Runs whatever is queued with post(); timers fire only from advance().
    void processPendingEvents() override;

    std::unique_ptr<VirtualTimer> makeTimer() { return std::make_unique<VirtualTimer>(*this); }

    // Moves time forward by ms, firing every timer that falls due, in due order.
    void advance(std::uint64_t ms);
    // Moves time forward until pred() is true or maxMs have passed; true when pred() held.
    bool advanceUntil(const std::function<bool()>& pred, std::uint64_t maxMs, std::uint64_t stepMs = 1);
    std::uint64_t now() const { return m_now; }

    // Work for the next processPendingEvents(), as window events would be.
    void post(std::function<void()> fn) { m_posted.push_back(std::move(fn)); }
    // Called at every processPendingEvents(), e.g. to simulate a user click during a yield.
    void setOnPump(std::function<void()> fn) { m_onPump = std::move(fn); }
    int pumpCount() const { return m_pumps; }

private:
    friend class VirtualTimer;
    void add(VirtualTimer* t) { m_timers.push_back(t); }
    void remove(VirtualTimer* t);
    std::uint64_t nextSeq() { return ++m_seq; }

    std::uint64_t m_now = 0;
    std::uint32_t m_tickBase = 0;
    std::uint64_t m_seq = 0;
    std::vector<VirtualTimer*> m_timers;
    std::vector<std::function<void()>> m_posted;
    std::function<void()> m_onPump;
    int m_pumps = 0;
};

// A sleep that moves the virtual clock on instead of waiting.
class VirtualSleeper final : public ISleeper {
public:
    explicit VirtualSleeper(VirtualClock& clock) : m_clock(clock) {}
    void sleepMs(std::uint32_t ms) override { m_clock.advance(ms); }

private:
    VirtualClock& m_clock;
};

}  // namespace kv52
