/*
 * Simulates time for code that runs on timers: registered timers share one clock, and nothing
 * happens until advance() moves it. Each step there picks the enabled timer that is due first,
 * sets the clock to that moment and calls fire(), which runs the handlers. Arming takes a sequence
 * number from the clock, so timers due at the same moment fire in the order they were armed.
 * Posted work is separate and runs only in processPendingEvents().
 */
#include "platform/virtual_time.h"

#include <algorithm>

namespace kv52 {

VirtualTimer::VirtualTimer(VirtualClock& clock)
    : m_clock(clock),
      m_handlers(std::make_shared<std::vector<std::pair<int, std::shared_ptr<Handler>>>>()) {
    m_clock.add(this);
}

VirtualTimer::~VirtualTimer() { m_clock.remove(this); }

void VirtualTimer::restartCount() {
    // An interval of 0 or less counts as 1 ms; otherwise the due time would never pass the target
    // and advance() would not end.
    m_due = m_clock.now() + static_cast<std::uint64_t>(std::max(m_interval, 1));
    m_seq = m_clock.nextSeq();
}

void VirtualTimer::setInterval(int ms) {
    m_interval = ms;
    if (m_enabled) restartCount();
}

void VirtualTimer::setEnabled(bool on) {
    // Enabling a timer that already runs leaves its due time alone; only a change from off to on
    // starts a new count.
    if (on && !m_enabled) {
        m_enabled = true;
        restartCount();
    } else if (!on) {
        m_enabled = false;
    }
}

int VirtualTimer::subscribe(Handler handler) {
    const int token = ++m_nextToken;
    m_handlers->push_back({token, std::make_shared<Handler>(std::move(handler))});
    return token;
}

void VirtualTimer::unsubscribe(int token) {
    auto& h = *m_handlers;
    h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& e) { return e.first == token; }),
            h.end());
}

void VirtualTimer::fire() {
    ++m_ticks;
    // The next tick is due one interval after this one unless a handler re-arms the timer.
    m_due += static_cast<std::uint64_t>(std::max(m_interval, 1));
    m_seq = m_clock.nextSeq();
    // Handlers may subscribe, unsubscribe or destroy this timer while it fires. The copy keeps the
    // iteration valid, and the second shared pointer keeps the live list in being for the check
    // below, which skips a handler removed earlier in the same tick.
    const auto snapshot = *m_handlers;
    const auto alive = m_handlers;
    for (const auto& [token, handler] : snapshot) {
        const bool present = std::any_of(alive->begin(), alive->end(),
                                         [t = token](const auto& e) { return e.first == t; });
        if (present) (*handler)();
    }
}

void VirtualClock::remove(VirtualTimer* t) {
    m_timers.erase(std::remove(m_timers.begin(), m_timers.end(), t), m_timers.end());
}

void VirtualClock::processPendingEvents() {
    ++m_pumps;
    if (m_onPump) m_onPump();
    // Taken out before running, so work that posts more work leaves it for the next pump instead
    // of growing the list being walked.
    auto posted = std::move(m_posted);
    m_posted.clear();
    for (auto& fn : posted) fn();
}

void VirtualClock::advance(std::uint64_t ms) {
    const std::uint64_t target = m_now + ms;
    // The search starts afresh after every firing because handlers can re-arm, add or remove
    // timers. With a 30 ms timer armed at 0, advance(100) fires at 30, 60 and 90.
    while (true) {
        VirtualTimer* next = nullptr;
        for (VirtualTimer* t : m_timers) {
            if (!t->m_enabled || t->m_due > target) continue;
            if (!next || t->m_due < next->m_due || (t->m_due == next->m_due && t->m_seq < next->m_seq)) {
                next = t;
            }
        }
        if (!next) break;
        m_now = std::max(m_now, next->m_due);
        next->fire();
    }
    m_now = target;
}

bool VirtualClock::advanceUntil(const std::function<bool()>& pred, std::uint64_t maxMs,
                                std::uint64_t stepMs) {
    // A zero step would never move time and never end.
    stepMs = std::max<std::uint64_t>(stepMs, 1);
    for (std::uint64_t t = 0; t <= maxMs; t += stepMs) {
        if (pred()) return true;
        advance(stepMs);
    }
    return pred();
}

}  // namespace kv52
