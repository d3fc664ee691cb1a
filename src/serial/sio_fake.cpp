/*
 * Plays the serial library in memory, so code using ISerialLib can run without a device. Calls
 * other than reads are logged first, then many of them answer with a forced result if one is set,
 * and otherwise act on the state kept per port. Incoming bytes wait in a queue until the tick
 * clock reaches their time, while written frames are recorded for later inspection.
 */
#include "serial/sio_fake.h"

#include <algorithm>
#include <cstring>

namespace kv52 {

std::vector<std::string> FakeSerialLib::callNames() const {
    std::vector<std::string> names;
    for (const auto& c : calls) names.push_back(c.name);
    return names;
}

// SIO_OK doubles as "nothing forced", so a forced success does not skip a call's own checks.
int FakeSerialLib::forced(const std::string& name) const {
    const auto it = m_forced.find(name);
    return it == m_forced.end() ? SIO_OK : it->second;
}

// An atTick of 0 makes the bytes due at once, whatever the clock says.
void FakeSerialLib::queueIncoming(int port, const Bytes& bytes, std::uint32_t atTick) {
    m_incoming[port].push_back({bytes, atTick});
}

std::int32_t FakeSerialLib::writeTimeout(int port) const {
    const auto it = m_writeTimeout.find(port);
    return it == m_writeTimeout.end() ? 0 : it->second;
}

long FakeSerialLib::rateOf(int port) const {
    const auto it = m_baudCode.find(port);
    return it == m_baudCode.end() ? 0 : BaudCodeToRate(it->second);
}

// -1 marks a port never configured, since 0 is itself a mode that ModeKnown accepts.
int FakeSerialLib::modeOf(int port) const {
    const auto it = m_mode.find(port);
    return it == m_mode.end() ? -1 : it->second;
}

int FakeSerialLib::sio_open(int port) {
    log("sio_open", {port});
    if (const int f = forced("sio_open"); f != SIO_OK) return f;
    if (!m_openable.count(port)) return SIO_NODEVICE;
    if (m_open.count(port)) return SIO_BUSY;
    m_open.insert(port);
    return SIO_OK;
}

// Succeeds even for a port that is not open, and clears only the open mark: settings, time-out and
// queued bytes survive into the next open.
int FakeSerialLib::sio_close(int port) {
    log("sio_close", {port});
    m_open.erase(port);
    return SIO_OK;
}

int FakeSerialLib::sio_ioctl(int port, int baud, int mode) {
    log("sio_ioctl", {port, baud, mode});
    if (const int f = forced("sio_ioctl"); f != SIO_OK) return f;
    if (!m_open.count(port)) return SIO_BADPORT;
    // Code 0 is BAUD_50, so it passes even if the lookup answers 0.
    if (BaudCodeToRate(baud) == 0 && baud != 0) return SIO_BADPARM;
    m_baudCode[port] = baud;
    m_mode[port] = mode;
    return SIO_OK;
}

int FakeSerialLib::sio_flowctrl(int port, int mode) {
    log("sio_flowctrl", {port, mode});
    if (const int f = forced("sio_flowctrl"); f != SIO_OK) return f;
    return m_open.count(port) ? SIO_OK : SIO_BADPORT;
}

int FakeSerialLib::sio_DTR(int port, int mode) {
    log("sio_DTR", {port, mode});
    if (const int f = forced("sio_DTR"); f != SIO_OK) return f;
    return m_open.count(port) ? SIO_OK : SIO_BADPORT;
}

int FakeSerialLib::sio_RTS(int port, int mode) {
    log("sio_RTS", {port, mode});
    if (const int f = forced("sio_RTS"); f != SIO_OK) return f;
    return m_open.count(port) ? SIO_OK : SIO_BADPORT;
}

long FakeSerialLib::sio_getbaud(int port) {
    log("sio_getbaud", {port});
    // The override answers even for a port that is not open.
    if (m_hasGetBaudOverride) return m_getBaudOverride;
    if (!m_open.count(port)) return SIO_BADPORT;
    return rateOf(port);
}

int FakeSerialLib::sio_read(int port, std::uint8_t* buf, int len) {
    // Reads are polled every 50 ms; they are counted, not logged, to keep the log readable.
    ++readCount;
    if (const int f = forced("sio_read"); f != SIO_OK) return f;
    if (!m_open.count(port)) return SIO_BADPORT;
    auto& q = m_incoming[port];
    const std::uint32_t now = m_ticks ? m_ticks->GetTickCount() : 0;
    int n = 0;
    // m_maxChunk caps a single read, so a caller can be made to collect a frame in pieces.
    const int limit = std::min(len, m_maxChunk);
    // Due when the clock has reached atTick, compared across the wrap of the 32-bit counter.
    auto due = [&](const Incoming& in) {
        // With now = 5 and atTick = 0xFFFFFFF0 the difference is 21, so the bytes are due;
        // swapped, it is -21 and they wait.
        return !m_ticks || in.atTick == 0 || static_cast<std::int32_t>(now - in.atTick) >= 0;
    };
    // Stops at the first entry not yet due, so later bytes never overtake earlier ones. With a
    // limit of 4 and due entries of 3 and 5 bytes, it takes 3 and then 1, leaving 4 queued.
    while (!q.empty() && n < limit && due(q.front())) {
        auto& front = q.front();
        const int take = std::min<int>(limit - n, static_cast<int>(front.bytes.size()));
        if (take > 0) std::memcpy(buf + n, front.bytes.data(), static_cast<std::size_t>(take));
        n += take;
        front.bytes.erase(front.bytes.begin(), front.bytes.begin() + take);
        if (front.bytes.empty()) q.pop_front();
    }
    return n;
}

int FakeSerialLib::sio_write(int port, const std::uint8_t* buf, int len) {
    log("sio_write", {port, len});
    if (const int f = forced("sio_write"); f != SIO_OK) return f;
    if (!m_open.count(port)) return SIO_BADPORT;
    const Bytes frame(buf, buf + len);
    written.push_back(frame);
    writtenPorts.push_back(port);
    timeoutsAtWrite.push_back(writeTimeout(port));
    // Called after the frame, port and time-out are recorded, so the handler finds them in place
    // and may queue a reply for the next read.
    if (onWrite) onWrite(port, frame);
    return len;
}

int FakeSerialLib::sio_GetWriteTimeouts(int port, std::int32_t& timeoutMs) {
    log("sio_GetWriteTimeouts", {port});
    timeoutMs = writeTimeout(port);
    return SIO_OK;
}

// Needs no open port; the value is kept by port number and copied into timeoutsAtWrite at each
// recorded write.
int FakeSerialLib::sio_SetWriteTimeouts(int port, std::int32_t timeoutMs) {
    log("sio_SetWriteTimeouts", {port, timeoutMs});
    m_writeTimeout[port] = timeoutMs;
    return SIO_OK;
}

}  // namespace kv52
