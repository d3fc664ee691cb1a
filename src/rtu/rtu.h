// Modbus RTU frames as the module and its masters speak them: request builders, the shape a
// request must have, the expected length of a request and of a reply (from their first bytes,
// or a reply's from its request), the checks a reply must pass, the exception codes and their
// words. Plain C++: no clock, no line, no toolkit. The Modbus TCP form is in rtu/mbap.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "wire/line.h"

namespace kv52::rtu {

// Function codes the tool and the module use.
inline constexpr std::uint8_t kReadHolding = 0x03;
inline constexpr std::uint8_t kWriteSingle = 0x06;
inline constexpr std::uint8_t kWriteMultiple = 0x10;
// A reply with this bit set in its function code is an exception reply.
inline constexpr std::uint8_t kExceptionBit = 0x80;

// The exception codes a module, a gateway or kv52d's server answers with.
enum class Exception : std::uint8_t {
    IllegalFunction = 0x01,
    IllegalAddress = 0x02,
    IllegalValue = 0x03,
    DeviceFailure = 0x04,
    Acknowledge = 0x05,
    Busy = 0x06,
    MemoryParity = 0x08,
    PathUnavailable = 0x0A,  // a gateway: no path to the unit
    TargetFailed = 0x0B,     // a gateway: the unit did not answer
};
inline constexpr std::uint8_t CodeOf(Exception e) {
    return static_cast<std::uint8_t>(e);
}
// A gateway's word that the station behind it is silent (0x0A, 0x0B): no answer of the module.
inline constexpr bool IsGatewaySilence(int code) {
    return code == CodeOf(Exception::PathUnavailable) || code == CodeOf(Exception::TargetFailed);
}

// The longest RTU frame (the line model's).
inline constexpr std::size_t kMaxFrame = kMaxFrameBytes;
// The most registers one 0x03 read or one 0x10 write may carry.
inline constexpr std::uint16_t kMaxReadCount = 125;
inline constexpr std::uint16_t kMaxWriteCount = 123;

// Big-endian 16-bit words, as registers travel on the line.
inline std::uint16_t WordAt(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline void PutWord(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Request payloads (station, function, data; no CRC).
Bytes ReadHoldingRequest(std::uint8_t station, std::uint16_t start, std::uint16_t count);
Bytes WriteSingleRequest(std::uint8_t station, std::uint16_t reg, std::uint16_t value);
Bytes WriteMultipleRequest(std::uint8_t station, std::uint16_t start,
                           const std::vector<std::uint16_t>& values);

// True when the frame (CRC included) ends in the CRC of the bytes before it. Frames shorter
// than four bytes never do.
bool CrcOk(const std::uint8_t* frame, std::size_t length);
inline bool CrcOk(const Bytes& frame) {
    return CrcOk(frame.data(), frame.size());
}

// What a request asks of a server that knows the functions the module knows (0x03, 0x06,
// 0x10), judged from its PDU (function code and data; no station, no CRC) as the module judges
// it: an unknown function is 01; a PDU of the wrong length, a quantity outside 1..125 (0x03) or
// 1..123 (0x10) or a byte count that is not twice the quantity is 03; registers that run past
// 0xFFFF are 02.
struct RequestShape {
    std::optional<Exception> refusal;  // the exception the request gets for its shape
    std::uint8_t function = 0;
    std::uint16_t start = 0;
    std::uint16_t count = 0;  // registers: 1 for 0x06
};
RequestShape CheckRequest(const std::uint8_t* pdu, std::size_t n);
inline RequestShape CheckRequest(const Bytes& pdu) {
    return CheckRequest(pdu.data(), pdu.size());
}
// Whether the function writes (0x05, 0x06, 0x0F, 0x10).
bool IsWriteFunction(std::uint8_t function);

// The length of the normal reply (CRC included) to a request (payload or frame: station,
// function, data), as the request's function and quantity tell it; nullopt for a function
// whose reply length the request does not tell. The exception form is always 5 bytes.
std::optional<std::size_t> ReplyLength(const Bytes& request);
inline constexpr std::size_t kExceptionReplyLength = 5;

// What the first bytes of a frame tell of its whole length.
struct Length {
    enum Kind {
        NeedMore,  // too few bytes yet to tell
        Known,     // `bytes` is the whole length, CRC included
        Unknown,   // the function code does not tell: only a CRC or silence can end it
    } kind = NeedMore;
    std::size_t bytes = 0;
};
// A request of the standard functions, from its first `avail` bytes.
Length ExpectedRequestLength(const std::uint8_t* frame, std::size_t avail);
// A reply (or the exception form) to a request of the standard functions.
Length ExpectedReplyLength(const std::uint8_t* frame, std::size_t avail);

// The checks of a CRC-valid reply that need the request: the exception form, the byte count of
// a read, the echo of a write.
struct ReplyCheck {
    enum Kind { Ok, Exception, Bad } kind = Ok;
    int exceptionCode = 0;
    std::string detail;  // words for the user when not Ok
};
ReplyCheck CheckReply(const Bytes& request, const Bytes& reply);

// The data words of a 0x03 reply frame (CRC included).
std::vector<std::uint16_t> ReplyWords(const Bytes& readReplyFrame);

// A write to station 0 reaches every module and none of them answers.
bool IsBroadcastWrite(const Bytes& request);

// Exception reply: station, function with the high bit set, code, CRC.
Bytes ExceptionReply(std::uint8_t station, std::uint8_t function, std::uint8_t code);
inline Bytes ExceptionReply(std::uint8_t station, std::uint8_t function, Exception e) {
    return ExceptionReply(station, function, CodeOf(e));
}
// Its PDU: function with the high bit set, code.
Bytes ExceptionPdu(std::uint8_t function, Exception e);

// Words for a Modbus exception code ("illegal data address", ...).
std::string ExceptionText(int code);

}  // namespace kv52::rtu
