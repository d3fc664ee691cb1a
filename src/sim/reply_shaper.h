// When and how the module's bytes go onto the line: character timing at the module's line
// settings, the turnaround after a request, and the fault switches that spoil replies on
// purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codec/codec.h"
#include "sim/module_model.h"
#include "sim/sim_options.h"

namespace kv52::sim {

// The core's line model (wire/line.h) at the module's settings.
// Time one character takes on the line, in microseconds (rounded up).
std::uint64_t CharTimeUs(const LineSettings& line);
// Time the given number of characters takes on the line.
std::uint64_t WireTimeUs(const LineSettings& line, std::size_t chars);
// Default pause between the end of a request and the start of the reply: the RTU frame gap
// of 3.5 characters, fixed at 1750 us above 19200 baud.
std::uint64_t DefaultTurnaroundUs(const LineSettings& line);

struct Burst {
    Bytes bytes;
    std::uint64_t startUs = 0;  // after the request's last byte was on the line
    bool paced = true;          // false: all at once (an echo arrives while the request is sent)
};

class ReplyShaper {
public:
    ReplyShaper(const FaultOptions& faults, std::uint64_t seed);

    // The bursts that answer one request the module heard. reply is the model's answer
    // (nullopt: silence); line is the setting the reply goes out at.
    std::vector<Burst> shape(const Bytes& request, const std::optional<Bytes>& reply,
                             const LineSettings& line, std::uint64_t turnaroundUs);

    std::uint64_t replies() const { return m_replies; }
    std::uint64_t dropped() const { return m_dropped; }

private:
    FaultOptions m_faults;
    std::uint64_t m_rng;
    std::uint64_t m_replies = 0;
    std::uint64_t m_dropped = 0;
};

}  // namespace kv52::sim
