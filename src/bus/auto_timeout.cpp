#include "bus/auto_timeout.h"

#include <algorithm>
#include <cmath>

namespace kv52::bus {

std::uint32_t AutoTimeout::timeoutMs(const LineSettings& line, std::size_t requestBytes) const {
    if (m_fixedMs) return *m_fixedMs;
    return static_cast<std::uint32_t>(
               std::ceil(WireMs(requestBytes, line) + FrameGapMs(line) + m_marginMs)) +
           m_networkMs;
}

std::uint32_t AutoTimeout::timeoutUs(const LineSettings& line, std::size_t requestBytes) const {
    if (m_fixedMs) return 0;
    return static_cast<std::uint32_t>(std::ceil(
        (WireMs(requestBytes, line) + FrameGapMs(line) + m_marginMs + m_networkMs) * 1000));
}

std::uint32_t AutoTimeout::widestMs(const LineSettings& line, std::size_t requestBytes) const {
    if (m_fixedMs) return *m_fixedMs;
    return static_cast<std::uint32_t>(
               std::ceil(WireMs(requestBytes, line) + FrameGapMs(line) + m_widestMarginMs)) +
           m_networkMs;
}

void AutoTimeout::allowNetwork(const NetLineInfo& line) {
    const double roundTripMs = std::ceil(line.roundTripMs);
    m_widestMarginMs = kAdapterMarginMs + NetAllowanceMs(line);
    m_marginMs = std::max(m_marginMs, m_widestMarginMs);
    m_networkMs = std::max(line.minTimeoutMs, static_cast<std::uint32_t>(roundTripMs));
}

void AutoTimeout::observe(const LineSettings& line, std::size_t requestBytes, double firstByteMs) {
    const double excess = firstByteMs - WireMs(requestBytes, line) - FrameGapMs(line);
    m_slowestExcessMs = std::max(m_slowestExcessMs, excess);
    // Narrow only: a wait that let this answer in was wide enough for it.
    m_marginMs = std::min(m_marginMs, std::max(0.0, m_slowestExcessMs) + kSlackMs);
}

void AutoTimeout::observeAtMost(const LineSettings& line, std::size_t requestBytes,
                                double firstByteMs) {
    const double excess = firstByteMs - WireMs(requestBytes, line) - FrameGapMs(line);
    m_marginMs = std::min(m_marginMs, std::max(0.0, excess) + kSlackMs);
}

void AutoTimeout::widen() {
    // Until the next answer: one that comes in time narrows the wait again to what the
    // modules have been measured to take. A module that is often late is measured late on one
    // of its answers that a wider wait lets in, and keeps the wait wide from then on; one late
    // answer (a module or a machine held up once) costs its step back, not the rest of a scan.
    m_marginMs = std::min(m_widestMarginMs, m_marginMs * 2 + kSlackMs);
}

}  // namespace kv52::bus
