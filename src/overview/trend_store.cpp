/*
 * Stores readings in chunks and reduces one channel to a drawable min/max outline. Appending fills
 * the last chunk slot by slot; segments() finds its index range by binary search and walks it
 * once, bucket by bucket. Both rely on times that never decrease.
 */
#include "overview/trend_store.h"

#include <algorithm>

#include "module/register_map.h"

namespace kv52::overview {

void TrendStore::append(std::int64_t timeMs, const std::array<std::int16_t, kChannels>& tenths) {
    // A full last chunk, or none yet, means the size is a multiple of 4096: reading 4096 opens the
    // second chunk at slot 0.
    if (m_size % kChunk == 0) m_chunks.push_back(std::make_unique<Chunk>());
    Chunk& c = *m_chunks.back();
    const std::size_t at = m_size % kChunk;
    c.times[at] = timeMs;
    for (std::size_t ch = 0; ch < kChannels; ++ch) c.values[ch * kChunk + at] = tenths[ch];
    ++m_size;
}

std::size_t TrendStore::memoryBytes() const {
    return sizeof(*this) + m_chunks.capacity() * sizeof(m_chunks[0]) +
           m_chunks.size() * sizeof(Chunk);
}

// Everything before `lo` is earlier than t and everything from `hi` on is not. Equal times give
// the first of them; if all are earlier, the result is m_size.
std::size_t TrendStore::lowerBound(std::int64_t t) const {
    std::size_t lo = 0, hi = m_size;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (timeAt(mid) < t)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::vector<std::vector<TrendStore::Point>> TrendStore::segments(int channel, std::int64_t t0,
                                                                 std::int64_t t1,
                                                                 int buckets) const {
    std::vector<std::vector<Point>> out;
    if (m_size == 0 || t1 < t0 || channel < 0 || channel >= kChannels) return out;
    const std::size_t first = lowerBound(t0);
    const std::size_t last = lowerBound(t1 + 1);  // exclusive
    if (first >= last) return out;
    const std::int64_t span = std::max<std::int64_t>(1, t1 - t0 + 1);
    // Integer division makes the bucket count approximate: a span of 10 ms in 3 buckets gives
    // width 3 and so four buckets, the last one short.
    const std::int64_t width = std::max<std::int64_t>(1, span / std::max(1, buckets));

    bool open = false;
    // Adds one bucket's extremes in time order, starting a run if none is open. A bucket whose
    // extremes are the same sample adds one point.
    auto flush = [&](std::int64_t tMin, double vMin, std::int64_t tMax, double vMax) {
        if (!open) {
            out.emplace_back();
            open = true;
        }
        if (tMin <= tMax) {
            out.back().push_back({tMin, vMin});
            if (tMax != tMin) out.back().push_back({tMax, vMax});
        } else {
            out.back().push_back({tMax, vMax});
            out.back().push_back({tMin, vMin});
        }
    };
    std::int64_t bucket = -1;
    bool have = false;
    std::int64_t tMin = 0, tMax = 0;
    int vMin = 0, vMax = 0;
    for (std::size_t i = first; i < last; ++i) {
        const std::int64_t t = timeAt(i);
        const int v = tenthsAt(i, channel);
        const std::int64_t b = (t - t0) / width;
        // The bucket is cut at the error, so it can add points on both sides: 200, error, 210
        // gives the runs {20.0} and {21.0}. Buckets without samples do not split a run.
        if (v == regs::kSensorError) {
            if (have) flush(tMin, vMin / 10.0, tMax, vMax / 10.0);
            have = false;
            open = false;
            continue;
        }
        if (have && b != bucket) {
            flush(tMin, vMin / 10.0, tMax, vMax / 10.0);
            have = false;
        }
        if (!have) {
            have = true;
            bucket = b;
            tMin = tMax = t;
            vMin = vMax = v;
            continue;
        }
        if (v < vMin) {
            vMin = v;
            tMin = t;
        }
        if (v > vMax) {
            vMax = v;
            tMax = t;
        }
    }
    if (have) flush(tMin, vMin / 10.0, tMax, vMax / 10.0);
    return out;
}

}  // namespace kv52::overview
