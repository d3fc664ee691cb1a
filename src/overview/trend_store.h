// The trend's samples: a time and 32 temperatures (tenths, as the module sends them) per
// reading, kept in fixed-size chunks so an append never moves what is stored (a day at one
// reading per second is 86,400 readings, about 6 MB). A sensor error is stored as such and
// drawn as a gap.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kv52::overview {

class TrendStore {
  public:
    static constexpr int kChannels = 32;
    static constexpr std::size_t kChunk = 4096;

    // Times in ms (the window uses ms since the epoch); must not go backwards.
    void append(std::int64_t timeMs, const std::array<std::int16_t, kChannels>& tenths);
    void clear() {
        m_chunks.clear();
        m_size = 0;
    }
    std::size_t size() const { return m_size; }
    std::int64_t timeAt(std::size_t i) const { return chunk(i).times[i % kChunk]; }
    std::int16_t tenthsAt(std::size_t i, int channel) const {
        return chunk(i).values[static_cast<std::size_t>(channel) * kChunk + i % kChunk];
    }
    std::size_t memoryBytes() const;

    struct Point {
        std::int64_t timeMs;
        double celsius;
    };
    // What to draw of one channel between t0 and t1 with about `buckets` buckets: the lowest
    // and highest value of each bucket in time order, split into runs at every sensor error.
    std::vector<std::vector<Point>> segments(int channel, std::int64_t t0, std::int64_t t1,
                                             int buckets) const;
    // First index with time >= t.
    std::size_t lowerBound(std::int64_t t) const;

  private:
    struct Chunk {
        std::array<std::int64_t, kChunk> times;
        std::array<std::int16_t, kChunk * kChannels> values;  // channel-major
    };
    const Chunk& chunk(std::size_t i) const { return *m_chunks[i / kChunk]; }

    std::vector<std::unique_ptr<Chunk>> m_chunks;
    std::size_t m_size = 0;
};

}  // namespace kv52::overview
