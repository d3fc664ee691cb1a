// When kv52d's MQTT client tries the broker again, on the clock seam so the rules run in
// virtual time.
//
// After a failed attempt or a lost connection the next attempt waits a back-off that starts at
// 1 s and doubles up to 60 s, each wait drawn between its half and its whole so that instances
// that lost one broker together do not all come back at the same moment; once connected, the
// back-off starts from 1 s again. A reason is told once, until another one comes or the client
// was connected meanwhile.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "platform/seams.h"

namespace kv52::daemon {

class MqttSchedule {
  public:
    static constexpr std::uint32_t kFirstBackoffMs = 1000;
    static constexpr std::uint32_t kMaxBackoffMs = 60000;

    MqttSchedule(ITickCounter& ticks, std::uint32_t seed);

    // Milliseconds until the next attempt to connect is due; 0 when it is.
    std::uint32_t msToAttempt();
    // An attempt failed, or the connection was lost, for `why` (a library's sentence): the next
    // attempt is put off. The line to log ("<why>; trying again"), or the empty text when that
    // reason was told already.
    std::string failed(const std::string& why);
    // The broker took the connection.
    void connected();

  private:
    std::uint32_t now() { return m_ticks.GetTickCount(); }

    ITickCounter& m_ticks;
    std::mt19937 m_jitter;
    std::uint32_t m_backoffMs = kFirstBackoffMs;
    std::uint32_t m_nextAttempt;
    std::string m_told;
};

}  // namespace kv52::daemon
