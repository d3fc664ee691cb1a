/*
 * Answers register reads from blocks that earlier polls recorded, kept by station and first
 * register under one mutex.
 */
#include "daemon/poll_cache.h"

namespace kv52::daemon {

void PollCache::record(int station, std::uint16_t start, std::vector<std::uint16_t> words) {
    std::lock_guard lock(m_mutex);
    m_blocks[{station, start}] = Block{std::move(words), m_clock.now()};
}

void PollCache::forget(int station) {
    std::lock_guard lock(m_mutex);
    m_blocks.erase(m_blocks.lower_bound({station, 0}), m_blocks.upper_bound({station, 0xFFFF}));
}

void PollCache::clear() {
    std::lock_guard lock(m_mutex);
    m_blocks.clear();
}

std::optional<std::vector<std::uint16_t>> PollCache::lookup(int station, std::uint16_t start,
                                                            std::uint16_t count,
                                                            std::uint64_t maxAgeMs) {
    if (maxAgeMs == 0 || count == 0) return std::nullopt;
    std::lock_guard lock(m_mutex);
    const std::uint64_t now = m_clock.now();
    // Widened to 32 bits: start 0xFFFF with count 1 ends at 0x10000, which 16 bits would wrap to
    // 0.
    const std::uint32_t end = static_cast<std::uint32_t>(start) + count;
    for (auto it = m_blocks.lower_bound({station, 0});
         it != m_blocks.end() && it->first.first == station && it->first.second <= start; ++it) {
        const Block& b = it->second;
        // A block of 10 words from 100 ends at 110, so 4 registers from 105 are copied from offset
        // 5. Blocks are not joined: a read across two finds nothing.
        if (it->first.second + b.words.size() < end || now - b.at >= maxAgeMs) continue;
        const auto from = b.words.begin() + (start - it->first.second);
        return std::vector<std::uint16_t>(from, from + count);
    }
    return std::nullopt;
}

}  // namespace kv52::daemon
