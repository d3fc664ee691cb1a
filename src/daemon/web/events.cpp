/*
 * Passes live events to the streams that are open and keeps the newest frames of a line for later
 * readers. The hub has no cleaning task of its own: add(), send() and open() each throw out the
 * streams that have gone while they hold the mutex.
 */
#include "daemon/web/events.h"

#include <algorithm>

namespace kv52::daemon::web {

bool EventHub::Stream::gone() const {
    // Runs with the hub's mutex held, so alive() must not call back into the hub.
    if (alive && !alive()) sink->close();
    return !sink->open();
}

bool EventHub::add(std::shared_ptr<StreamSink> sink, int trafficLine, Alive alive) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_streams, [](const Stream& s) { return s.gone(); });
    if (m_streams.size() >= m_max) return false;
    m_streams.push_back({std::move(sink), trafficLine, std::move(alive)});
    return true;
}

void EventHub::send(const std::string& event, const std::string& data, int trafficLine) {
    const std::string chunk = "event: " + event + "\ndata: " + data + "\n\n";
    std::lock_guard lock(m_mutex);
    std::erase_if(m_streams, [&](const Stream& s) {
        if (s.gone()) return true;
        if (trafficLine != 0 && s.trafficLine != trafficLine) return false;
        return !s.sink->send(chunk);
    });
}

std::size_t EventHub::open() {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_streams, [](const Stream& s) { return s.gone(); });
    return m_streams.size();
}

bool EventHub::full() {
    return open() >= m_max;
}

void TrafficRing::add(Frame f) {
    std::lock_guard lock(m_mutex);
    m_frames.push_back(std::move(f));
    while (m_frames.size() > m_capacity) m_frames.pop_front();
}

std::vector<Frame> TrafficRing::frames() const {
    std::lock_guard lock(m_mutex);
    return {m_frames.begin(), m_frames.end()};
}

std::string FrameJson(int line, const Frame& f) {
    return "{\"line\":" + std::to_string(line) + ",\"t\":" + std::to_string(f.wallMs) +
           ",\"dir\":\"" + (f.sent ? "tx" : "rx") + "\",\"hex\":\"" + f.hex + "\"}";
}

}  // namespace kv52::daemon::web
