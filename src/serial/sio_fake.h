// A recording serial library for tests: logs every call with its arguments, returns scripted
// results and delivers scripted incoming bytes (optionally not before a given tick).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "platform/seams.h"
#include "serial/sio.h"

namespace kv52 {

struct SioCall {
    std::string name;             // "sio_open", "sio_ioctl", ...
    std::vector<long long> args;  // port first, then the call's numbers (not buffers)
    bool operator==(const SioCall&) const = default;
};

class FakeSerialLib final : public ISerialLib {
public:
    // ticks: optional clock for incoming bytes scheduled at a tick.
    explicit FakeSerialLib(ITickCounter* ticks = nullptr) : m_ticks(ticks) {}

    // --- scripting ---
    void setOpenable(std::set<int> ports) { m_openable = std::move(ports); }
    // Result that a call by this name returns from now on (instead of success).
    void failCall(const std::string& name, int result) { m_forced[name] = result; }
    void clearFailures() { m_forced.clear(); }
    // Overrides what sio_getbaud answers (otherwise the rate of the last ioctl's code).
    void setGetBaudResult(long rate) { m_getBaudOverride = rate; m_hasGetBaudOverride = true; }
    // Bytes for the next reads of a port; `atTick` delays them until the clock reaches it
    // (0: at once), compared so that a schedule across the counter's wrap holds.
    void queueIncoming(int port, const Bytes& bytes, std::uint32_t atTick = 0);
    // Called for every write (after logging) so a test can script a reply.
    std::function<void(int port, const Bytes& frame)> onWrite;
    // Bytes delivered by one sio_read at the most (to split replies into several reads).
    void setMaxReadChunk(int n) { m_maxChunk = n; }

    // --- what happened ---
    std::vector<SioCall> calls;
    std::vector<Bytes> written;        // every frame written, in order
    std::vector<int> writtenPorts;     // the port of each written frame
    std::vector<std::string> callNames() const;
    void clearLog() { calls.clear(); written.clear(); writtenPorts.clear(); }
    bool isOpen(int port) const { return m_open.count(port) != 0; }
    std::int32_t writeTimeout(int port) const;
    // Number of sio_read calls (reads are not in `calls`).
    std::uint64_t readCount = 0;
    // Write time-out in force during each sio_write, in order.
    std::vector<std::int32_t> timeoutsAtWrite;

    // --- ISerialLib ---
    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baud, int mode) override;
    int sio_flowctrl(int port, int mode) override;
    int sio_DTR(int port, int mode) override;
    int sio_RTS(int port, int mode) override;
    long sio_getbaud(int port) override;
    int sio_read(int port, std::uint8_t* buf, int len) override;
    int sio_write(int port, const std::uint8_t* buf, int len) override;
    int sio_GetWriteTimeouts(int port, std::int32_t& timeoutMs) override;
    int sio_SetWriteTimeouts(int port, std::int32_t timeoutMs) override;

    // The line settings of the last successful ioctl on a port: rate in bit/s and mode.
    long rateOf(int port) const;
    int modeOf(int port) const;

private:
    struct Incoming {
        Bytes bytes;
        std::uint32_t atTick;
    };
    int forced(const std::string& name) const;
    void log(const std::string& name, std::vector<long long> args) { calls.push_back({name, std::move(args)}); }

    ITickCounter* m_ticks;
    std::set<int> m_openable;
    std::set<int> m_open;
    std::map<std::string, int> m_forced;
    std::map<int, int> m_baudCode;
    std::map<int, int> m_mode;
    std::map<int, std::int32_t> m_writeTimeout;
    std::map<int, std::deque<Incoming>> m_incoming;
    long m_getBaudOverride = 0;
    bool m_hasGetBaudOverride = false;
    int m_maxChunk = 1 << 30;
};

}  // namespace kv52
