// A request/reply exchange that never blocks: the request is written at once, then a repeating
// timer reads the port, finds the reply by its expected length (silence as the fallback), and
// ends in a verdict with retries, as kv52ctl's engine does in one blocking call.
#pragma once

#include <cstdint>
#include <functional>

#include "overview/requester.h"
#include "platform/seams.h"
#include "serial/sio.h"

namespace kv52::overview {

class AsyncLink {
  public:
    using Done = std::function<void(const Reply&)>;
    // The link enables `timer` (interval options.pollMs, at least 1) while busy.
    AsyncLink(ISerialLib& lib, ITickCounter& ticks, ITimer& timer, int port, EngineOptions options);
    ~AsyncLink();
    AsyncLink(const AsyncLink&) = delete;
    AsyncLink& operator=(const AsyncLink&) = delete;

    void setTrace(TraceFn fn) { m_trace = std::move(fn); }
    void setOptions(const EngineOptions& o) { m_options = o; }
    const EngineOptions& options() const { return m_options; }
    int port() const { return m_port; }
    bool busy() const { return m_busy; }

    bool start(const Bytes& payload, Done done);
    void cancel();

  private:
    void send();
    void tick();
    void finish(Reply r);
    void retryOrFinish(Reply r);
    void flush();
    void trace(TraceKind kind, const Bytes& bytes) {
        if (m_trace && !bytes.empty()) m_trace(kind, bytes);
    }

    ISerialLib& m_lib;
    ITickCounter& m_ticks;
    ITimer& m_timer;
    int m_port;
    EngineOptions m_options;
    TraceFn m_trace;
    TimerSubscription m_sub;

    bool m_busy = false;
    Bytes m_payload;
    Done m_done;
    int m_attempt = 0;
    bool m_writeFailed = false;
    std::string m_writeDetail;
    Bytes m_buf;
    std::uint32_t m_t0 = 0;
    std::uint32_t m_lastByte = 0;
};

}  // namespace kv52::overview
