// Wall-clock tick counter and timers for tests that run over a real pseudo-terminal. The loop
// polls: it fires due timers and sleeps a millisecond, so a busy machine only makes it later.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/seams.h"

namespace kv52::test {

using SteadyClock = std::chrono::steady_clock;

class RealTicks final : public ITickCounter {
public:
    std::uint32_t GetTickCount() override {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            SteadyClock::now().time_since_epoch());
        return static_cast<std::uint32_t>(ms.count());
    }
};

class RealTimer final : public ITimer {
public:
    void setInterval(int ms) override {
        m_interval = ms;
        if (m_enabled) restart();
    }
    int interval() const override { return m_interval; }
    void setEnabled(bool on) override {
        if (on && !m_enabled) restart();
        m_enabled = on;
    }
    bool enabled() const override { return m_enabled; }
    int subscribe(Handler handler) override {
        m_handlers.emplace_back(++m_next, std::make_shared<Handler>(std::move(handler)));
        return m_next;
    }
    void unsubscribe(int token) override {
        std::erase_if(m_handlers, [&](const auto& h) { return h.first == token; });
    }
    // Fires the timer when it is due; a late loop gives one tick, not a burst of missed ones.
    void poll() {
        if (!m_enabled || SteadyClock::now() < m_due) return;
        restart();
        const auto snapshot = m_handlers;
        for (const auto& [token, handler] : snapshot) {
            if (std::any_of(m_handlers.begin(), m_handlers.end(),
                            [&](const auto& h) { return h.first == token; }))
                (*handler)();
        }
    }

private:
    void restart() { m_due = SteadyClock::now() + std::chrono::milliseconds(std::max(m_interval, 1)); }

    int m_interval = 0;
    bool m_enabled = false;
    SteadyClock::time_point m_due{};
    int m_next = 0;
    std::vector<std::pair<int, std::shared_ptr<Handler>>> m_handlers;
};

// Runs the timers until pred() holds or maxMs have passed; true when pred() held.
inline bool RunUntil(const std::vector<RealTimer*>& timers, const std::function<bool()>& pred,
                     int maxMs) {
    const auto end = SteadyClock::now() + std::chrono::milliseconds(maxMs);
    while (!pred()) {
        if (SteadyClock::now() >= end) return false;
        for (RealTimer* t : timers) t->poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kv52::test
