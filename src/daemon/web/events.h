// The live side of the console: every open page's stream (server-sent events), fed from the
// one place where a line reports a reading, and the recent frames of every line for its
// traffic monitor. A stream whose browser went away, or that does not keep up, is dropped and
// freed at the next event.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/web/http.h"

namespace kv52::daemon::web {

class EventHub {
  public:
    explicit EventHub(std::size_t maxStreams = 256) : m_max(maxStreams) {}
    // Whether a stream may go on (its session has not ended); asked at every event.
    using Alive = std::function<bool()>;
    // Takes a stream; `trafficLine` (1-based, 0 for none) the line whose frames it wants too;
    // `alive` empty for a stream that ends only when its browser goes. False when as many
    // streams are open as allowed.
    bool add(std::shared_ptr<StreamSink> sink, int trafficLine, Alive alive = {});
    // Sends `event` with `data` (one line of JSON) to every stream; a frame only to the
    // streams that asked for its line.
    void send(const std::string& event, const std::string& data, int trafficLine = 0);
    // Drops streams that have gone; the number still open.
    std::size_t open();
    bool full();

  private:
    struct Stream {
        std::shared_ptr<StreamSink> sink;
        int trafficLine = 0;
        Alive alive;
        // Closes the stream when its session ended: true when it has gone.
        bool gone() const;
    };
    std::size_t m_max;
    std::mutex m_mutex;
    std::vector<Stream> m_streams;
};

// The last frames of a line, as its traffic monitor shows them.
struct Frame {
    std::int64_t wallMs = 0;
    bool sent = true;  // kv52d to the line; false: from the line
    std::string hex;   // "01 03 00 00 00 20 44 12"
};

class TrafficRing {
  public:
    explicit TrafficRing(std::size_t capacity = 500) : m_capacity(capacity) {}
    void add(Frame f);
    std::vector<Frame> frames() const;

  private:
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<Frame> m_frames;
};

std::string FrameJson(int line, const Frame& f);

}  // namespace kv52::daemon::web
