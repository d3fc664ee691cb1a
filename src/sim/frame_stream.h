// Finds request frames in the byte stream of a serial line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/codec.h"
#include "rtu/rtu.h"

namespace kv52::sim {

// Pulls complete request frames out of a byte stream that may carry garbage before, between
// or after frames. A frame ends where its function code says it ends (for a function without a
// known length: at the first length whose CRC matches); a frame that fails its CRC there costs
// one byte and the search starts again at the next byte.
class FrameStream {
public:
    void push(const std::uint8_t* data, std::size_t n);
    void push(const Bytes& data) { push(data.data(), data.size()); }
    // The next complete frame, or nullopt when the bytes so far could still become one.
    std::optional<Bytes> next();
    // The line has been silent: what is still buffered can never complete, so every frame
    // still to be found in it is returned and the rest is discarded.
    std::vector<Bytes> flushIdle();
    // Bytes given up as garbage since the last call (the latest kMaxDiscarded of them).
    Bytes takeDiscarded();
    std::size_t pending() const { return m_buf.size(); }
    void clear();

    static constexpr std::size_t kMaxFrame = rtu::kMaxFrame;
    static constexpr std::size_t kMaxDiscarded = 4096;

private:
    struct Probe {
        enum State { Complete, Bad, Incomplete } state;
        std::size_t length = 0;
    };
    // What the bytes from position at onwards are: a whole frame, no frame, or too few yet.
    Probe probe(std::size_t at) const;
    Bytes take(std::size_t skip, std::size_t length);
    void drop(std::size_t n);
    Bytes m_buf;
    Bytes m_discarded;
};

}  // namespace kv52::sim
