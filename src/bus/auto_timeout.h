// The wait for each answer of a bus scan or commissioning, and how it narrows to what the
// modules take and widens again when an answer comes late: the waits that decide a scan's
// speed, tested in virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "bus/line.h"
#include "serial/sio_net.h"

namespace kv52::bus {

// The wait for a reply. Fixed when the user gives one; otherwise (auto) the wire time of the
// request, plus 3.5 characters (the earliest a module may answer), plus a margin. The margin
// starts wide enough for a USB adapter's latency and narrows to what the modules that answer
// actually take beyond the minimum; bytes that arrive after a wait ended widen it again.
class AutoTimeout {
  public:
    // Covers a USB adapter that holds received bytes up to 16 ms before passing them on.
    static constexpr double kAdapterMarginMs = 20;
    // Never less than this above the slowest turnaround seen: room for a module's and the
    // machine's jitter (the blocking engine sees a first byte within 0.1 ms; a driver that
    // looks less often measures its own lateness into the turnaround). An answer later than
    // the wait widens it again.
    static constexpr double kSlackMs = 0.5;

    explicit AutoTimeout(std::optional<std::uint32_t> fixedMs = std::nullopt)
        : m_fixedMs(fixedMs) {}

    bool isAuto() const { return !m_fixedMs; }
    double marginMs() const { return m_marginMs; }
    double widestMarginMs() const { return m_widestMarginMs; }
    std::uint32_t timeoutMs(const LineSettings& line, std::size_t requestBytes) const;
    // The same wait to the microsecond (timeoutMs is its round-up); 0 for a fixed time-out.
    std::uint32_t timeoutUs(const LineSettings& line, std::size_t requestBytes) const;
    // The wait before anything has been learnt (or the fixed one).
    std::uint32_t widestMs(const LineSettings& line, std::size_t requestBytes) const;
    // An answer's first byte came `firstByteMs` after the request was handed to the port.
    void observe(const LineSettings& line, std::size_t requestBytes, double firstByteMs);
    // An answer's first byte came `firstByteMs` at most after the request (it was seen late:
    // the driver was held up): the wait may narrow to it, but no later wait is held to it.
    void observeAtMost(const LineSettings& line, std::size_t requestBytes, double firstByteMs);
    // Bytes came after a wait had ended: the margin was too narrow.
    void widen();
    // A network line: its round trip and a server's buffering widen the margin until answers
    // show how late they come through it (the turnaround they show includes the network's);
    // a round trip's jitter, and a gateway's own wait for the module before it answers, stay
    // on top of every automatic wait.
    void allowNetwork(const NetLineInfo& line);

  private:
    std::optional<std::uint32_t> m_fixedMs;
    std::uint32_t m_networkMs = 0;
    double m_widestMarginMs = kAdapterMarginMs;
    double m_marginMs = kAdapterMarginMs;
    double m_slowestExcessMs = 0;
};

}  // namespace kv52::bus
