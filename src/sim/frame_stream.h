// Finds request frames in the byte stream of a serial line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/codec.h"
#include "rtu/rtu.h"

namespace kv52::sim {

// Pulls complete request frames out of the bytes of a serial line, as a module on a real line
// does: what arrives between two silences is one burst. A frame ends where its function code
// says it ends (for a function without a known length: at the first length whose CRC
// matches), so back-to-back frames are taken one by one; but once the head of the burst fails
// its CRC, runs past the longest frame or never closes, the whole burst up to the next silence
// is discarded. Nothing is ever searched for inside a spoilt burst: a corrupted write that
// happens to carry a whole request in its data is never executed.
class FrameStream {
  public:
    void push(const std::uint8_t* data, std::size_t n);
    void push(const Bytes& data) { push(data.data(), data.size()); }
    // The next complete frame, or nullopt when the bytes so far could still become one.
    std::optional<Bytes> next();
    // The line has been silent: what is still buffered can never complete, so every frame
    // still to be found in it is returned and the rest is discarded; the next byte starts a
    // new burst.
    std::vector<Bytes> flushIdle();
    // Bytes given up as garbage since the last call (the latest kMaxDiscarded of them).
    Bytes takeDiscarded();
    std::size_t pending() const { return m_buf.size(); }
    // Bytes wait for a frame to complete, or a spoilt burst waits for its silence: either way
    // the next silence must be reported through flushIdle().
    bool awaitingSilence() const { return !m_buf.empty() || m_spoilt; }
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
    void spoil();
    Bytes m_buf;
    Bytes m_discarded;
    bool m_spoilt = false;  // the burst failed: everything until the next silence is dropped
};

}  // namespace kv52::sim
