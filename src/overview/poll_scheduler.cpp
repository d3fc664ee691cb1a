/*
 * Paces repeated readings with one timer and keeps the counters and text for their outcomes. In
 * steady rhythm the repeating timer alone calls `m_due` after the first reading; as fast as
 * possible, completed() calls it and the timer only serves retries. The owner must therefore
 * report the end of a reading through completed(), or the fast chain stops. StatusCounters is
 * independent of the scheduler and works from the ticks handed to it.
 */
#include "overview/poll_scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "module/ui_text.h"

namespace kv52::overview {

double WireLimitMs(const LineSettings& line, std::size_t requestBytes, std::size_t replyBytes) {
    return WireMs(requestBytes + replyBytes, line) + FrameGapMs(line);
}

// Rounding up before the margin keeps a fraction from being cut off: a wire limit of 31.2 ms gives
// 32 + 100 = 132 ms.
std::uint32_t TimeoutMs(const LineSettings& line, std::size_t requestBytes,
                        std::size_t replyBytes) {
    return static_cast<std::uint32_t>(std::ceil(WireLimitMs(line, requestBytes, replyBytes))) +
           kTimeoutMarginMs;
}

PollScheduler::PollScheduler(ITimer& timer, std::function<bool()> due)
    : m_timer(timer), m_due(std::move(due)) {
    m_timer.setEnabled(false);
    m_sub = TimerSubscription(m_timer, [this] { tick(); });
}

// The timer is only referenced, so it must outlive the scheduler; m_sub unsubscribes afterwards,
// as the members are destroyed.
PollScheduler::~PollScheduler() {
    m_timer.setEnabled(false);
}

int PollScheduler::ClampInterval(int intervalMs) {
    // 0 has to pass before the clamp, which would turn it into 200. Other values are forced into
    // range: 50 becomes 200, 90000 becomes 60000.
    if (intervalMs == kAsFastAsPossible) return kAsFastAsPossible;
    return std::clamp(intervalMs, kMinIntervalMs, kMaxIntervalMs);
}

void PollScheduler::arm(int ms) {
    m_timer.setInterval(ms);
    m_timer.setEnabled(true);
}

void PollScheduler::start(int intervalMs) {
    m_interval = ClampInterval(intervalMs);
    m_running = true;
    m_timer.setEnabled(false);
    // In steady rhythm the timer repeats at the interval whether or not a reading overran;
    // a slot that finds the last reading still out is skipped.
    if (m_interval != kAsFastAsPossible) arm(m_interval);
    // `m_due` runs in both modes; a refusal needs a retry only here, since in steady rhythm the
    // next slot tries again.
    if (!m_due() && m_interval == kAsFastAsPossible) arm(kRetryMs);
}

void PollScheduler::stop() {
    m_running = false;
    m_timer.setEnabled(false);
}

void PollScheduler::completed() {
    if (!m_running || m_interval != kAsFastAsPossible) return;
    if (!m_due()) arm(kRetryMs);
}

void PollScheduler::tick() {
    if (!m_running) return;
    if (m_interval != kAsFastAsPossible) {
        m_due();
        return;
    }
    // The timer repeats, so it is switched off to make the retry a single shot; a reading that
    // starts leaves it off.
    m_timer.setEnabled(false);
    if (!m_due()) arm(kRetryMs);
}

void StatusCounters::outcome(Outcome o, std::uint32_t tick) {
    switch (o) {
        case Outcome::Ok:
            ++m_replies;
            m_replyTicks.push_back(tick);
            break;
        case Outcome::NoReply:
            ++m_noReply;
            break;
        case Outcome::BadReply:
            ++m_bad;
            break;
        case Outcome::Exception:
            ++m_exceptions;
            break;
        case Outcome::PortError:
            ++m_portErrors;
            break;
    }
    // Unsigned subtraction keeps the age right across the tick counter's wrap. Every outcome
    // prunes, not only replies.
    while (!m_replyTicks.empty() && tick - m_replyTicks.front() > kRateWindowMs)
        m_replyTicks.pop_front();
}

double StatusCounters::ratePerSecond(std::uint32_t now) const {
    // From the oldest reply still in the window to now: the rate decays when replies stop.
    std::size_t n = 0;
    std::uint32_t oldest = now;
    for (const std::uint32_t t : m_replyTicks) {
        if (now - t > kRateWindowMs) continue;
        if (n++ == 0) oldest = t;
    }
    // n replies span n - 1 intervals. Replies at 1000, 2000 and 3000 seen at 3500 give 2 * 1000 /
    // 2500 = 0.8 per second.
    if (n < 2 || now == oldest) return 0.0;
    return static_cast<double>(n - 1) * 1000.0 / static_cast<double>(now - oldest);
}

std::string StatusCounters::text(std::uint32_t now) const {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", ratePerSecond(now));
    std::string s = KV52_TR_NOOP("发送 ") + std::to_string(m_sent) + KV52_TR_NOOP("  应答 ") +
                    std::to_string(m_replies) + KV52_TR_NOOP("  无应答 ") +
                    std::to_string(m_noReply) + KV52_TR_NOOP("  错误应答 ") +
                    std::to_string(m_bad) + KV52_TR_NOOP("  异常 ") + std::to_string(m_exceptions);
    if (m_portErrors) s += KV52_TR_NOOP("  端口错误 ") + std::to_string(m_portErrors);
    return s + KV52_TR_NOOP("  速率 ") + rate + KV52_TR_NOOP(" 次/秒");
}

}  // namespace kv52::overview
