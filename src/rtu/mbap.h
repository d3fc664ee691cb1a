// Modbus TCP framing: the MBAP header (transaction id, protocol 0, length, unit id) in front of
// the PDU, no CRC; and the turn of an RTU frame into that form and back. Gateways, kv52d's
// server and the network lines speak it through this unit only. Plain C++: no socket, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace kv52::rtu::mbap {

inline constexpr std::size_t kHeader = 7;
// The longest PDU: function code and 252 data bytes, as on the serial line.
inline constexpr std::size_t kMaxPdu = 253;

struct Frame {
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    Bytes pdu;  // function code and data
};

// The frame as it goes on the wire: header (its length counts the unit id and the PDU), PDU.
Bytes Encode(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu);
inline Bytes Encode(const Frame& f) {
    return Encode(f.transaction, f.unit, f.pdu);
}

enum class Take { NeedMore, Frame, Broken };

// Takes the first whole frame off the front of `stream`. Broken: the stream is not Modbus TCP
// (protocol id not 0, a length that no PDU has); nothing is taken then, nor while NeedMore.
Take TakeFrame(Bytes& stream, Frame& out);

// The MBAP frame of an RTU frame (station, PDU, CRC) under `transaction` and `unit`; empty when
// the frame is too short or too long for one or its CRC is wrong.
Bytes FromRtu(const std::uint8_t* rtu, std::size_t n, std::uint16_t transaction, std::uint8_t unit);
inline Bytes FromRtu(const Bytes& rtu, std::uint16_t transaction, std::uint8_t unit) {
    return FromRtu(rtu.data(), rtu.size(), transaction, unit);
}

// The RTU frame of a PDU for `station`, CRC added.
Bytes ToRtu(std::uint8_t station, const Bytes& pdu);

}  // namespace kv52::rtu::mbap
