// The trend the module page draws: per module a ring of readings over the kept minutes, at
// most one a second (a faster poll keeps its latest of each second), every channel in tenths
// of °C with a gap for a sensor error, a channel switched off, or the module offline.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/line_owner.h"

namespace kv52::daemon::web {

class TrendStore {
  public:
    static constexpr std::int16_t kGap = INT16_MIN;
    struct Sample {
        std::int64_t wallMs = 0;
        std::array<std::int16_t, regs::kChannels> tenths{};
    };

    explicit TrendStore(int minutes) : m_capacity(static_cast<std::size_t>(minutes) * 60 + 1),
                                       m_spanMs(static_cast<std::int64_t>(minutes) * 60000) {}

    // A module's new state at `wallMs` (Unix milliseconds).
    void add(const ModuleState& m, std::int64_t wallMs);
    // The samples of the last `minutes` before `nowMs`, oldest first.
    std::vector<Sample> recent(const std::string& module, int minutes, std::int64_t nowMs) const;
    // Modules no longer configured.
    void keepOnly(const std::vector<std::string>& modules);
    // Bytes the rings take once full.
    std::size_t bytesWhenFull(std::size_t modules) const;
    int minutes() const { return static_cast<int>(m_spanMs / 60000); }

  private:
    struct Ring {
        std::vector<Sample> samples;  // grows to the capacity, then wraps
        std::size_t next = 0;         // where the next goes once full
    };

    std::size_t m_capacity;
    std::int64_t m_spanMs;
    mutable std::mutex m_mutex;
    std::map<std::string, Ring> m_rings;
};

// The JSON of a trend: {"minutes","t":[seconds...],"channels":[[tenths/10|null...] x32]}.
std::string TrendJson(int minutes,
                      const std::vector<TrendStore::Sample>& samples);

}  // namespace kv52::daemon::web
