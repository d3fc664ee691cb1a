#include "daemon/mqtt_schedule.h"

#include <algorithm>

namespace kv52::daemon {

namespace {

// Whether tick `t` has reached `due`, across the counter's wrap.
bool Reached(std::uint32_t t, std::uint32_t due) {
    return static_cast<std::int32_t>(t - due) >= 0;
}

}  // namespace

MqttSchedule::MqttSchedule(ITickCounter& ticks, std::uint32_t seed)
    : m_ticks(ticks), m_jitter(seed), m_nextAttempt(now()) {}

std::uint32_t MqttSchedule::msToAttempt() {
    const std::uint32_t t = now();
    return Reached(t, m_nextAttempt) ? 0 : m_nextAttempt - t;
}

std::string MqttSchedule::failed(const std::string& why) {
    const std::uint32_t wait =
        std::uniform_int_distribution<std::uint32_t>(m_backoffMs / 2, m_backoffMs)(m_jitter);
    m_nextAttempt = now() + wait;
    m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
    if (why == m_told) return "";
    m_told = why;
    // Library messages are sentences ("The connection was lost."); the line goes on after it.
    std::string text = why;
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text + "; trying again";
}

void MqttSchedule::connected() {
    m_backoffMs = kFirstBackoffMs;
    m_told.clear();
}

}  // namespace kv52::daemon
