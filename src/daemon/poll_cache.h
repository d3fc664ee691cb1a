// The registers of a line's latest polls, per module, each block as the module answered it and
// when: a read of a Modbus TCP client that lies wholly inside one block younger than the age it
// may have is answered from it, without the line. Thread-safe: the line's thread records, the
// server's thread asks. Time comes through the tick counter (the clock seam).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/seams.h"

namespace kv52::daemon {

class PollCache {
  public:
    explicit PollCache(ITickCounter& ticks) : m_clock(ticks) {}

    // A poll's answer: `words` read from `start` at `station`, now.
    void record(int station, std::uint16_t start, std::vector<std::uint16_t> words);
    // Something was written to `station`: nothing of it is answered from a poll before the
    // next poll reads it again.
    void forget(int station);
    // Something may have been written anywhere on the line (it was lent): nothing is answered
    // from a poll before the next polls.
    void clear();
    // The `count` registers from `start` of `station`, when one block younger than `maxAgeMs`
    // holds them all; nothing else (maxAgeMs 0: never).
    std::optional<std::vector<std::uint16_t>> lookup(int station, std::uint16_t start,
                                                     std::uint16_t count, std::uint64_t maxAgeMs);

  private:
    struct Block {
        std::vector<std::uint16_t> words;
        std::uint64_t at = 0;
    };
    std::mutex m_mutex;
    ElapsedMs m_clock;
    std::map<std::pair<int, std::uint16_t>, Block> m_blocks;  // by station and first register
};

}  // namespace kv52::daemon
