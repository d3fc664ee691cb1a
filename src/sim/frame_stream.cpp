/*
 * Cuts the byte stream of a line into request frames by judging only the head of the buffer. Bytes
 * appended by push() are taken from the front by next() while they form whole frames, and a failed
 * head moves the entire buffer to the discarded list. The spoilt flag then lasts until flushIdle()
 * reports the silence or clear() resets everything.
 */
#include "sim/frame_stream.h"

#include <algorithm>

#include "rtu/rtu.h"

namespace kv52::sim {

void FrameStream::push(const std::uint8_t* data, std::size_t n) {
    m_buf.insert(m_buf.end(), data, data + n);
    // Later pieces of a failed burst go straight to the discarded list, so next() finds an empty
    // buffer.
    if (m_spoilt) drop(m_buf.size());
}

void FrameStream::spoil() {
    drop(m_buf.size());
    m_spoilt = true;
}

void FrameStream::drop(std::size_t n) {
    m_discarded.insert(m_discarded.end(), m_buf.begin(), m_buf.begin() + static_cast<long>(n));
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<long>(n));
    // The oldest bytes go first: with 5000 collected, the first 904 are erased.
    if (m_discarded.size() > kMaxDiscarded) {
        m_discarded.erase(m_discarded.begin(),
                          m_discarded.end() - static_cast<long>(kMaxDiscarded));
    }
}

FrameStream::Probe FrameStream::probe(std::size_t at) const {
    const std::size_t avail = m_buf.size() - at;
    if (avail < 4) return {Probe::Incomplete};
    const std::uint8_t* p = m_buf.data() + at;
    const rtu::Length e = rtu::ExpectedRequestLength(p, avail);
    if (e.kind == rtu::Length::NeedMore) return {Probe::Incomplete};
    if (e.kind == rtu::Length::Known) {
        if (e.bytes > kMaxFrame) return {Probe::Bad};
        if (avail < e.bytes) return {Probe::Incomplete};
        if (rtu::CrcOk(p, e.bytes)) return {Probe::Complete, e.bytes};
        return {Probe::Bad};
    }
    // A function of unknown length ends at the first length whose CRC matches.
    const std::size_t limit = std::min(avail, kMaxFrame);
    // The CRC runs behind the loop: at length len it covers p[0] to p[len - 3], and the two bytes
    // after those are compared, low byte first. At len 4 that tests p[2] and p[3].
    std::uint16_t crc = codec::Crc16Update(codec::Crc16Update(codec::kCrc16Init, p[0]), p[1]);
    for (std::size_t len = 4; len <= limit; ++len) {
        if (p[len - 2] == (crc & 0xFF) && p[len - 1] == (crc >> 8)) return {Probe::Complete, len};
        crc = codec::Crc16Update(crc, p[len - 2]);
    }
    return {avail >= kMaxFrame ? Probe::Bad : Probe::Incomplete};
}

Bytes FrameStream::take(std::size_t skip, std::size_t length) {
    drop(skip);
    Bytes frame(m_buf.begin(), m_buf.begin() + static_cast<long>(length));
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<long>(length));
    return frame;
}

std::optional<Bytes> FrameStream::next() {
    if (m_buf.empty()) return std::nullopt;
    const Probe head = probe(0);
    if (head.state == Probe::Complete) return take(0, head.length);
    if (head.state == Probe::Bad) spoil();
    return std::nullopt;
}

std::vector<Bytes> FrameStream::flushIdle() {
    std::vector<Bytes> frames;
    while (auto f = next()) frames.push_back(std::move(*f));
    drop(m_buf.size());
    // Cleared only after the loop, since next() may set it on a bad head during the flush.
    m_spoilt = false;
    return frames;
}

Bytes FrameStream::takeDiscarded() {
    Bytes out;
    out.swap(m_discarded);
    return out;
}

void FrameStream::clear() {
    m_buf.clear();
    m_discarded.clear();
    m_spoilt = false;
}

}  // namespace kv52::sim
