/*
 * Cuts Modbus TCP frames off the front of a byte stream that the caller keeps between reads, and
 * converts between RTU frames and MBAP requests. One call takes at most one frame, so a caller
 * repeats TakeFrame until it answers NeedMore.
 */
#include "serial/sio_net_mbap.h"

#include "codec/codec.h"

namespace kv52::net::mbap {

Take TakeFrame(std::vector<std::uint8_t>& stream, Frame& out) {
    if (stream.size() < kHeader) {
        // A protocol id that is not 0 is already known to be wrong.
        if (stream.size() >= 4 && (stream[2] != 0 || stream[3] != 0)) return Take::Broken;
        return Take::NeedMore;
    }
    // The length counts the unit id and the PDU but not the 6 bytes up to its own end. A length of
    // 6 thus means 12 bytes in all, with the PDU in bytes 7 to 11.
    const std::size_t length = static_cast<std::size_t>(stream[4]) << 8 | stream[5];
    if (stream[2] != 0 || stream[3] != 0 || length < 2 || length > kMaxPdu + 1) return Take::Broken;
    if (stream.size() < 6 + length) return Take::NeedMore;
    out.transaction = static_cast<std::uint16_t>(stream[0] << 8 | stream[1]);
    out.unit = stream[6];
    out.pdu.assign(stream.begin() + kHeader, stream.begin() + static_cast<long>(6 + length));
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(6 + length));
    return Take::Frame;
}

std::vector<std::uint8_t> RequestFromRtu(const std::uint8_t* rtu, std::size_t n,
                                         std::uint16_t transaction, std::uint8_t unit) {
    // The size is checked before the subtraction, because n is unsigned and n - 3 would wrap for a
    // shorter frame.
    if (n < 4 || n - 3 > kMaxPdu) return {};
    // RTU sends the CRC low byte first.
    if (codec::Crc16(rtu, n - 2) != static_cast<std::uint16_t>(rtu[n - 2] | rtu[n - 1] << 8))
        return {};
    const std::size_t pdu = n - 3;
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(transaction >> 8),
                                  static_cast<std::uint8_t>(transaction & 0xFF),
                                  0,
                                  0,
                                  static_cast<std::uint8_t>((pdu + 1) >> 8),
                                  static_cast<std::uint8_t>((pdu + 1) & 0xFF),
                                  unit};
    out.insert(out.end(), rtu + 1, rtu + 1 + pdu);
    return out;
}

std::vector<std::uint8_t> RtuFromPdu(std::uint8_t station, const std::vector<std::uint8_t>& pdu) {
    Bytes frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(station);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return codec::AppendCRC(std::move(frame));
}

}  // namespace kv52::net::mbap
