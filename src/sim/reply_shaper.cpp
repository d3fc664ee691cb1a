/*
 * Turns a module's answer into timed bursts, spoiled as the fault switches ask. The reply counter
 * and random state carry over between calls, so the outcome depends on the order of requests as
 * well as the seed.
 */
#include "sim/reply_shaper.h"

#include "sim/module_line.h"
#include "sim/random.h"

namespace kv52::sim {

std::uint64_t CharTimeUs(const LineSettings& line) { return WireTimeUs(line, 1); }

std::uint64_t WireTimeUs(const LineSettings& line, std::size_t chars) {
    return WireUs(chars, WireLine(line));
}

std::uint64_t DefaultTurnaroundUs(const LineSettings& line) {
    return FrameGapUs(WireLine(line));
}

ReplyShaper::ReplyShaper(const FaultOptions& faults, std::uint64_t seed)
    : m_faults(faults), m_rng(seed ^ 0x5EED0F5AFA17ull) {}

std::vector<Burst> ReplyShaper::shape(const Bytes& request, const std::optional<Bytes>& reply,
                                      const LineSettings& line, std::uint64_t turnaroundUs) {
    std::vector<Burst> out;
    // Queued before the checks below, so silent and dropped requests are echoed too.
    if (m_faults.echo) out.push_back({request, 0, false});
    if (!reply) return out;
    ++m_replies;
    // Dropped replies count as well: with dropEvery 3, replies 3, 6 and 9 vanish.
    if (m_faults.dropEvery != 0 && m_replies % m_faults.dropEvery == 0) {
        ++m_dropped;
        return out;
    }
    Bytes bytes;
    for (std::uint32_t i = 0; i < m_faults.noiseBytes; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(SplitMix64(m_rng)));
    }
    const std::size_t frameAt = bytes.size();
    bytes.insert(bytes.end(), reply->begin(), reply->end());
    if (m_faults.corruptEvery != 0 && m_replies % m_faults.corruptEvery == 0) {
        bytes.back() ^= 0xFF;
    }
    const std::uint64_t start = turnaroundUs + std::uint64_t{m_faults.replyDelayMs} * 1000;
    // A one-byte reply cannot be cut, and the modulo below would divide by zero.
    if (m_faults.splitGapMs == 0 || reply->size() < 2) {
        out.push_back({std::move(bytes), start, true});
        return out;
    }
    // Cut inside the frame itself, never inside the noise in front of it.
    const std::size_t cut = frameAt + 1 + SplitMix64(m_rng) % (reply->size() - 1);
    // With 2 noise bytes and an 8-byte reply, cut is 3 to 9, leaving frame bytes on both sides.
    Bytes first(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    Bytes second(bytes.begin() + static_cast<long>(cut), bytes.end());
    // The gap counts from the end of the first part's wire time.
    const std::uint64_t secondStart =
        start + WireTimeUs(line, first.size()) + std::uint64_t{m_faults.splitGapMs} * 1000;
    out.push_back({std::move(first), start, true});
    out.push_back({std::move(second), secondStart, true});
    return out;
}

}  // namespace kv52::sim
