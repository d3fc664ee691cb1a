// Small seams to the outside: the millisecond tick counter, timers and the event pump.
// The window implements them over Qt; tests use the virtual clock in virtual_time.h.
#pragma once

#include <cstdint>
#include <functional>

namespace kv52 {

// A reading of a tick counter finer than its tick: the tick, and the microseconds into it.
struct FineTick {
    std::uint32_t ms = 0;
    std::uint32_t us = 0;  // 0 to 999
};

// Milliseconds from `a` to a later `b`, across the counter's wrap, with the fraction where the
// counter has one.
inline double MsBetween(FineTick a, FineTick b) {
    return static_cast<double>(static_cast<std::uint32_t>(b.ms - a.ms)) +
           (static_cast<double>(b.us) - static_cast<double>(a.us)) / 1000.0;
}

// A 32-bit millisecond counter that wraps; compare readings with unsigned subtraction.
class ITickCounter {
  public:
    virtual ~ITickCounter() = default;
    virtual std::uint32_t GetTickCount() = 0;
    // The same clock to the microsecond where the counter has it (one reading, so the two
    // parts agree); a counter of whole ticks gives its tick.
    virtual FineTick GetFineTick() { return {GetTickCount(), 0}; }
};

// A tick counter's readings as milliseconds since the first one, without the counter's wrap
// (read at least once every 49 days); from one thread at a time.
class ElapsedMs {
  public:
    explicit ElapsedMs(ITickCounter& ticks) : m_ticks(ticks), m_last(ticks.GetTickCount()) {}
    std::uint64_t now() {
        const std::uint32_t t = m_ticks.GetTickCount();
        m_elapsed += static_cast<std::uint32_t>(t - m_last);
        m_last = t;
        return m_elapsed;
    }

  private:
    ITickCounter& m_ticks;
    std::uint32_t m_last;
    std::uint64_t m_elapsed = 0;
};

// A repeating timer: while enabled, every `interval` ms each subscriber gets a tick, in the order
// they subscribed. Enabling a disabled timer, or setting the interval of an enabled one, starts
// its count from zero. A subscriber may change the timer or unsubscribe (itself or another)
// from inside a tick.
class ITimer {
  public:
    using Handler = std::function<void()>;
    virtual ~ITimer() = default;
    virtual void setInterval(int ms) = 0;
    virtual int interval() const = 0;
    virtual void setEnabled(bool on) = 0;
    virtual bool enabled() const = 0;
    // Returns a token for unsubscribe; tokens are never reused by one timer.
    virtual int subscribe(Handler handler) = 0;
    virtual void unsubscribe(int token) = 0;
    // Whether the timer keeps intervals finer than a millisecond (setIntervalUs).
    virtual bool finerThanMs() const { return false; }
    // The interval in microseconds, by the same rules as setInterval (which goes back to
    // whole milliseconds); a timer of whole milliseconds rounds it up.
    virtual void setIntervalUs(std::uint32_t us) {
        setInterval(static_cast<int>((us + 999) / 1000));
    }
};

// Handles the pending events of the user-interface thread and returns.
class IEventPump {
  public:
    virtual ~IEventPump() = default;
    virtual void processPendingEvents() = 0;
};

// Keeps a timer subscription for the lifetime of its owner.
class TimerSubscription {
  public:
    TimerSubscription() = default;
    TimerSubscription(ITimer& timer, ITimer::Handler handler)
        : m_timer(&timer), m_token(timer.subscribe(std::move(handler))) {}
    TimerSubscription(const TimerSubscription&) = delete;
    TimerSubscription& operator=(const TimerSubscription&) = delete;
    TimerSubscription(TimerSubscription&& o) noexcept : m_timer(o.m_timer), m_token(o.m_token) {
        o.m_timer = nullptr;
    }
    TimerSubscription& operator=(TimerSubscription&& o) noexcept {
        if (this != &o) {
            reset();
            m_timer = o.m_timer;
            m_token = o.m_token;
            o.m_timer = nullptr;
        }
        return *this;
    }
    ~TimerSubscription() { reset(); }
    void reset() {
        if (m_timer) m_timer->unsubscribe(m_token);
        m_timer = nullptr;
    }

  private:
    ITimer* m_timer = nullptr;
    int m_token = 0;
};

}  // namespace kv52
