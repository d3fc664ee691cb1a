/*
 * Converts between Modbus TCP frames and RTU frames, and cuts TCP frames out of a received byte
 * stream. TakeFrame() works on a buffer that the caller keeps appending to, and removes bytes only
 * once a frame is complete, so it can be called repeatedly until it reports NeedMore or Broken.
 * The RTU conversions swap the station and CRC for the header, or the reverse, and leave the PDU
 * unchanged.
 */
#include "rtu/mbap.h"

#include "rtu/rtu.h"

namespace kv52::rtu::mbap {

namespace {

// The header's length field: the unit id and the PDU.
std::size_t LengthField(const Bytes& stream) {
    return static_cast<std::size_t>(WordAt(stream, 4));
}

}  // namespace

Bytes Encode(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu) {
    Bytes out;
    out.reserve(kHeader + pdu.size());
    PutWord(out, transaction);
    PutWord(out, 0);  // the protocol: Modbus
    // The extra one is the unit id: a 5-byte PDU gives length 6 and a frame of 12 bytes.
    PutWord(out, static_cast<std::uint16_t>(pdu.size() + 1));
    out.push_back(unit);
    out.insert(out.end(), pdu.begin(), pdu.end());
    return out;
}

Take TakeFrame(Bytes& stream, Frame& out) {
    if (stream.size() < kHeader) {
        // A protocol id that is not 0 is already known to be wrong.
        if (stream.size() >= 4 && (stream[2] != 0 || stream[3] != 0)) return Take::Broken;
        return Take::NeedMore;
    }
    const std::size_t length = LengthField(stream);
    // The length must cover the unit id and at least a function code, hence 2 as the minimum. This
    // is checked before waiting for the rest, so an impossible length is not waited for.
    if (stream[2] != 0 || stream[3] != 0 || length < 2 || length > kMaxPdu + 1) return Take::Broken;
    // The unit id is in both kHeader and the length, so one is taken off: 7 - 1 + 6 = 12.
    const std::size_t whole = kHeader - 1 + length;
    if (stream.size() < whole) return Take::NeedMore;
    out.transaction = WordAt(stream, 0);
    out.unit = stream[6];
    out.pdu.assign(stream.begin() + kHeader, stream.begin() + static_cast<long>(whole));
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(whole));
    return Take::Frame;
}

Bytes FromRtu(const std::uint8_t* rtu, std::size_t n, std::uint16_t transaction,
              std::uint8_t unit) {
    // Station, at least a function code, CRC.
    if (n < 4 || n - 3 > kMaxPdu || !CrcOk(rtu, n)) return {};
    // Drops the station in front and the two CRC bytes behind; the caller's unit id takes the
    // station's place.
    return Encode(transaction, unit, Bytes(rtu + 1, rtu + n - 2));
}

Bytes ToRtu(std::uint8_t station, const Bytes& pdu) {
    Bytes frame;
    frame.reserve(pdu.size() + 3);
    frame.push_back(station);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return codec::AppendCRC(std::move(frame));
}

}  // namespace kv52::rtu::mbap
