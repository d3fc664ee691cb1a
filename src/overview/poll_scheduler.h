// Live polling: when the next reading of the 32 temperatures goes out, what time-out a request
// gets at the line's rate, and the counters of the status line.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "overview/requester.h"
#include "platform/seams.h"
#include "wire/line.h"

namespace kv52::overview {

// Request and reply on the wire plus the module's turnaround (the 3.5-character silence that
// ends a frame, 1.75 ms above 19200 bit/s): the shortest period a repeated exchange can have.
double WireLimitMs(const LineSettings& line, std::size_t requestBytes, std::size_t replyBytes);
// Margin for a module that answers later and the operating system's latency.
inline constexpr std::uint32_t kTimeoutMarginMs = 100;
// Time-out of one request: its wire limit rounded up, plus the margin.
std::uint32_t TimeoutMs(const LineSettings& line, std::size_t requestBytes, std::size_t replyBytes);

class PollScheduler {
  public:
    static constexpr int kMinIntervalMs = 200;
    static constexpr int kMaxIntervalMs = 60000;
    static constexpr int kDefaultIntervalMs = 1000;
    // An interval of 0: as fast as the line allows, the next reading right after the last.
    static constexpr int kAsFastAsPossible = 0;
    // A reading that could not start (the line was taken) is tried again after this long.
    static constexpr int kRetryMs = 50;

    // `due` starts a reading and returns false when it could not start one now.
    PollScheduler(ITimer& timer, std::function<bool()> due);
    ~PollScheduler();
    PollScheduler(const PollScheduler&) = delete;
    PollScheduler& operator=(const PollScheduler&) = delete;

    // Clamps to 0.2 s .. 60 s unless kAsFastAsPossible.
    static int ClampInterval(int intervalMs);
    // The first reading starts at once.
    void start(int intervalMs);
    void stop();
    bool running() const { return m_running; }
    int intervalMs() const { return m_interval; }
    // The reading in flight has ended.
    void completed();

  private:
    void tick();
    void arm(int ms);

    ITimer& m_timer;
    std::function<bool()> m_due;
    TimerSubscription m_sub;
    bool m_running = false;
    int m_interval = kDefaultIntervalMs;
};

// Requests and their outcomes, and the rate of replies over the last few seconds.
class StatusCounters {
  public:
    static constexpr std::uint32_t kRateWindowMs = 5000;

    void sent() { ++m_sent; }
    void outcome(Outcome o, std::uint32_t tick);
    void reset() { *this = StatusCounters{}; }

    std::uint64_t requests() const { return m_sent; }
    std::uint64_t replies() const { return m_replies; }
    std::uint64_t noReply() const { return m_noReply; }
    std::uint64_t badReplies() const { return m_bad; }
    std::uint64_t exceptions() const { return m_exceptions; }
    std::uint64_t portErrors() const { return m_portErrors; }
    // Replies per second over the last kRateWindowMs up to `now`.
    double ratePerSecond(std::uint32_t now) const;
    // "发送 12  应答 11  无应答 1  错误应答 0  异常 0  速率 0.9 次/秒"
    std::string text(std::uint32_t now) const;

  private:
    std::uint64_t m_sent = 0, m_replies = 0, m_noReply = 0, m_bad = 0, m_exceptions = 0,
                  m_portErrors = 0;
    std::deque<std::uint32_t> m_replyTicks;
};

}  // namespace kv52::overview
