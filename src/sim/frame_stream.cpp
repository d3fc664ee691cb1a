#include "sim/frame_stream.h"

#include <algorithm>

namespace kv52::sim {

namespace {

struct Expected {
    enum Kind { NeedMore, Known, Unknown } kind;
    std::size_t length = 0;
};

// Request lengths of the standard functions, so that a frame can be cut out of a stream
// without waiting for silence. Functions not listed are found by their CRC alone.
Expected ExpectedLength(const std::uint8_t* buf, std::size_t avail) {
    if (avail < 2) return {Expected::NeedMore};
    switch (buf[1]) {
        case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x08:
            return {Expected::Known, 8};
        case 0x07: case 0x0B: case 0x0C: case 0x11:
            return {Expected::Known, 4};
        case 0x16:
            return {Expected::Known, 10};
        case 0x0F: case 0x10:
            if (avail < 7) return {Expected::NeedMore};
            return {Expected::Known, 9u + buf[6]};
        case 0x17:
            if (avail < 11) return {Expected::NeedMore};
            return {Expected::Known, 13u + buf[10]};
        default:
            return {Expected::Unknown};
    }
}

std::uint16_t CrcStep(std::uint16_t reg, std::uint8_t byte) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
        reg = (reg & 1u) ? static_cast<std::uint16_t>((reg >> 1) ^ 0xA001u)
                         : static_cast<std::uint16_t>(reg >> 1);
    }
    return reg;
}

bool CrcMatches(std::uint16_t crc, const std::uint8_t* frame, std::size_t length) {
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

}  // namespace

void FrameStream::push(const std::uint8_t* data, std::size_t n) {
    m_buf.insert(m_buf.end(), data, data + n);
}

void FrameStream::drop(std::size_t n) {
    m_discarded.insert(m_discarded.end(), m_buf.begin(), m_buf.begin() + static_cast<long>(n));
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<long>(n));
    if (m_discarded.size() > kMaxDiscarded) {
        m_discarded.erase(m_discarded.begin(),
                          m_discarded.end() - static_cast<long>(kMaxDiscarded));
    }
}

FrameStream::Probe FrameStream::probe(std::size_t at) const {
    const std::size_t avail = m_buf.size() - at;
    if (avail < 4) return {Probe::Incomplete};
    const std::uint8_t* p = m_buf.data() + at;
    const Expected e = ExpectedLength(p, avail);
    if (e.kind == Expected::NeedMore) return {Probe::Incomplete};
    if (e.kind == Expected::Known) {
        if (e.length > kMaxFrame) return {Probe::Bad};
        if (avail < e.length) return {Probe::Incomplete};
        if (CrcMatches(codec::Crc16(p, e.length - 2), p, e.length)) {
            return {Probe::Complete, e.length};
        }
        return {Probe::Bad};
    }
    const std::size_t limit = std::min(avail, kMaxFrame);
    std::uint16_t crc = CrcStep(CrcStep(0xFFFF, p[0]), p[1]);
    for (std::size_t len = 4; len <= limit; ++len) {
        if (CrcMatches(crc, p, len)) return {Probe::Complete, len};
        crc = CrcStep(crc, p[len - 2]);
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
    while (!m_buf.empty()) {
        const Probe head = probe(0);
        if (head.state == Probe::Complete) return take(0, head.length);
        if (head.state == Probe::Bad) {
            drop(1);
            continue;
        }
        // A head with a function of unknown length that no CRC closes yet is as likely
        // garbage as the start of a frame; a complete frame further on settles it.
        if (m_buf.size() >= 2 && ExpectedLength(m_buf.data(), m_buf.size()).kind == Expected::Unknown) {
            for (std::size_t at = 1; at + 4 <= m_buf.size(); ++at) {
                const Probe later = probe(at);
                if (later.state == Probe::Complete) return take(at, later.length);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<Bytes> FrameStream::flushIdle() {
    std::vector<Bytes> frames;
    while (!m_buf.empty()) {
        if (auto f = next()) {
            frames.push_back(std::move(*f));
        } else {
            drop(1);
        }
    }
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
}

}  // namespace kv52::sim
