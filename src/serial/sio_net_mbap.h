// Modbus TCP framing: the MBAP header (transaction id, protocol 0, length, unit id) in front of
// the PDU, no CRC; and the turn of an RTU frame into a request and a reply back into RTU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv52::net::mbap {

inline constexpr std::size_t kHeader = 7;
inline constexpr std::size_t kMaxPdu = 253;

struct Frame {
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    std::vector<std::uint8_t> pdu;
};

enum class Take { NeedMore, Frame, Broken };

// Takes the first whole frame off the front of `stream`. Broken: the stream is not Modbus TCP
// (protocol id not 0, a length that no PDU has); nothing is taken then.
Take TakeFrame(std::vector<std::uint8_t>& stream, Frame& out);

// The MBAP request of an RTU frame (station, PDU, CRC): nullopt-like empty result when the
// frame is too short or its CRC is wrong.
std::vector<std::uint8_t> RequestFromRtu(const std::uint8_t* rtu, std::size_t n,
                                         std::uint16_t transaction, std::uint8_t unit);

// The RTU frame of a reply's PDU for `station`, CRC added.
std::vector<std::uint8_t> RtuFromPdu(std::uint8_t station, const std::vector<std::uint8_t>& pdu);

}  // namespace kv52::net::mbap
