/*
 * Builds Modbus RTU requests and exception replies, and judges requests and replies by their bytes
 * alone, with no state kept between calls. Lengths come from the function code plus a count:
 * ReplyLength() reads that count from the request, while the two Expected functions read it from
 * the first bytes of a frame still arriving. CheckReply() then compares a complete reply with its
 * request. Offsets depend on the form: frames and payloads begin with the station, PDUs with the
 * function code, one byte earlier.
 */
#include "rtu/rtu.h"

#include <algorithm>

namespace kv52::rtu {

Bytes ReadHoldingRequest(std::uint8_t station, std::uint16_t start, std::uint16_t count) {
    Bytes req = {station, kReadHolding};
    PutWord(req, start);
    PutWord(req, count);
    return req;
}

Bytes WriteSingleRequest(std::uint8_t station, std::uint16_t reg, std::uint16_t value) {
    Bytes req = {station, kWriteSingle};
    PutWord(req, reg);
    PutWord(req, value);
    return req;
}

// Takes at most kMaxWriteCount values, which the caller must see to: the byte count is a single
// byte, and 123 registers make it 246.
Bytes WriteMultipleRequest(std::uint8_t station, std::uint16_t start,
                           const std::vector<std::uint16_t>& values) {
    const auto count = static_cast<std::uint16_t>(values.size());
    Bytes req = {station, kWriteMultiple};
    PutWord(req, start);
    PutWord(req, count);
    req.push_back(static_cast<std::uint8_t>(2 * count));
    for (const std::uint16_t v : values) PutWord(req, v);
    return req;
}

namespace {

std::uint16_t WordAt(const std::uint8_t* b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

// The checks run in a fixed order that decides which exception wins: function, then length and
// quantity, then address range. An empty PDU is read as function 0 and so is refused as an illegal
// function.
RequestShape CheckRequest(const std::uint8_t* pdu, std::size_t n) {
    RequestShape s;
    s.function = n > 0 ? pdu[0] : 0;
    const auto refused = [&s](Exception e) {
        s.refusal = e;
        return s;
    };
    switch (s.function) {
        case kReadHolding:
            if (n != 5) return refused(Exception::IllegalValue);
            s.start = WordAt(pdu, 1);
            s.count = WordAt(pdu, 3);
            if (s.count < 1 || s.count > kMaxReadCount) return refused(Exception::IllegalValue);
            break;
        case kWriteSingle:
            if (n != 5) return refused(Exception::IllegalValue);
            s.start = WordAt(pdu, 1);
            s.count = 1;
            break;
        case kWriteMultiple:
            if (n < 6) return refused(Exception::IllegalValue);
            s.start = WordAt(pdu, 1);
            s.count = WordAt(pdu, 3);
            // The byte count must agree with both the quantity and the real size: 2 registers need
            // a byte count of 4 and a PDU of 10 bytes.
            if (s.count < 1 || s.count > kMaxWriteCount || pdu[5] != 2 * s.count ||
                n != 6u + pdu[5])
                return refused(Exception::IllegalValue);
            break;
        default:
            return refused(Exception::IllegalFunction);
    }
    // Added in 32 bits so the sum cannot wrap. Start 0xFFFF with one register gives exactly
    // 0x10000 and passes; two registers there are refused.
    if (static_cast<std::uint32_t>(s.start) + s.count > 0x10000)
        return refused(Exception::IllegalAddress);
    return s;
}

// Covers the coil writes 0x05 and 0x0F as well, although CheckRequest() refuses them, because
// IsBroadcastWrite() relies on this for whatever request is sent.
bool IsWriteFunction(std::uint8_t function) {
    return function == 0x05 || function == 0x06 || function == 0x0F || function == kWriteMultiple;
}

std::optional<std::size_t> ReplyLength(const Bytes& req) {
    if (req.size() < 2) return std::nullopt;
    switch (req[1]) {
        case 0x01:
        case 0x02:
            // Station, function, byte count, one bit per coil or input, CRC.
            if (req.size() < 6) return std::nullopt;
            // Adding 7 rounds the bits up to whole bytes: 10 coils take 2 data bytes, so the reply
            // is 7 bytes long.
            return 5u + (WordAt(req, 4) + 7u) / 8u;
        case 0x03:
        case 0x04:
            if (req.size() < 6) return std::nullopt;
            // Five bytes surround the data: station, function, byte count and CRC. Two registers
            // give 9.
            return 5u + 2u * WordAt(req, 4);
        case 0x05:
        case 0x06:
        case 0x0F:
        case 0x10:
            // The echo of the address and the value or quantity.
            return 8;
        default:
            return std::nullopt;
    }
}

bool CrcOk(const std::uint8_t* frame, std::size_t length) {
    return length >= 4 && codec::CrcTrails(frame, length);
}

// Never reads past `avail`: where the length depends on a byte count, it answers NeedMore until
// that byte has arrived. The caller asks again with more bytes.
Length ExpectedRequestLength(const std::uint8_t* frame, std::size_t avail) {
    if (avail < 2) return {Length::NeedMore};
    switch (frame[1]) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x06:
        case 0x08:
            return {Length::Known, 8};
        case 0x07:
        case 0x0B:
        case 0x0C:
        case 0x11:
            return {Length::Known, 4};
        case 0x16:
            return {Length::Known, 10};
        case 0x0F:
        case 0x10:
            if (avail < 7) return {Length::NeedMore};
            // Seven bytes up to and including the byte count, the data, then two of CRC: writing 2
            // registers gives 9 + 4 = 13.
            return {Length::Known, 9u + frame[6]};
        case 0x17:
            if (avail < 11) return {Length::NeedMore};
            // This function carries a read range and a write range, so its byte count comes at
            // offset 10 and the fixed part is 13 bytes.
            return {Length::Known, 13u + frame[10]};
        default:
            return {Length::Unknown};
    }
}

Length ExpectedReplyLength(const std::uint8_t* frame, std::size_t avail) {
    if (avail < 2) return {Length::NeedMore};
    const std::uint8_t fc = frame[1];
    // Tested before the switch, since a code such as 0x83 matches none of the cases and would come
    // out as Unknown.
    if (fc & kExceptionBit) return {Length::Known, 5};
    switch (fc) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
            if (avail < 3) return {Length::NeedMore};
            return {Length::Known, 5u + frame[2]};
        case 0x05:
        case 0x06:
        case 0x0F:
        case 0x10:
            return {Length::Known, 8};
        default:
            return {Length::Unknown};
    }
}

// Expects a frame whose CRC and station the caller has already checked. An exception reply is
// recognised first, whatever was asked; functions without a case here pass as Ok.
ReplyCheck CheckReply(const Bytes& req, const Bytes& f) {
    ReplyCheck r;
    if (f.size() >= 3 && (f[1] & kExceptionBit)) {
        r.kind = ReplyCheck::Exception;
        r.exceptionCode = f[2];
        r.detail = ExceptionText(f[2]);
        return r;
    }
    if (req.size() < 2) return r;
    const std::optional<std::size_t> expected = ReplyLength(req);
    switch (req[1]) {
        case 0x03:
        case 0x04:
            // Compares the size of the whole frame, not the byte count it states; the count only
            // goes into the message.
            if (expected && f.size() != *expected) {
                r.kind = ReplyCheck::Bad;
                r.detail = "the reply carries " + std::to_string(f.size() < 3 ? 0 : f[2]) +
                           " data bytes instead of " + std::to_string(*expected - 5);
            }
            break;
        case 0x05:
        case 0x06:
        case 0x0F:
        case 0x10:
            // Bytes 2 to 5 hold the address and then the value or quantity. For a multiple write,
            // the echo therefore confirms how many registers were written, not their contents.
            if (req.size() < 6 || f.size() < 6 ||
                !std::equal(req.begin() + 2, req.begin() + 6, f.begin() + 2)) {
                r.kind = ReplyCheck::Bad;
                r.detail = "the reply does not echo the write";
            }
            break;
        default:
            break;
    }
    return r;
}

std::vector<std::uint16_t> ReplyWords(const Bytes& frame) {
    std::vector<std::uint16_t> words;
    if (frame.size() < 5) return words;
    // Bounded by both the stated byte count and the start of the CRC, so a count larger than the
    // frame cannot cause a read beyond it. A 9-byte frame with count 4 ends at 7 and yields words
    // at 3 and 5; an odd last byte is dropped.
    const std::size_t end = std::min<std::size_t>(3u + frame[2], frame.size() - 2);
    for (std::size_t at = 3; at + 2 <= end; at += 2) words.push_back(WordAt(frame, at));
    return words;
}

// Exchange::settle() uses this to turn silence after such a write into success instead of a retry.
// A read sent to station 0 does not qualify.
bool IsBroadcastWrite(const Bytes& req) {
    return req.size() >= 2 && req[0] == 0 && IsWriteFunction(req[1]);
}

Bytes ExceptionReply(std::uint8_t station, std::uint8_t function, std::uint8_t code) {
    // Setting the high bit keeps the requested function recognisable: 0x03 is refused as 0x83.
    return codec::AppendCRC({station, static_cast<std::uint8_t>(function | kExceptionBit), code});
}

Bytes ExceptionPdu(std::uint8_t function, Exception e) {
    return {static_cast<std::uint8_t>(function | kExceptionBit), CodeOf(e)};
}

std::string ExceptionText(int code) {
    switch (code) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "server device failure";
        case 5:
            return "acknowledge (busy with a long operation)";
        case 6:
            return "server device busy";
        case 8:
            return "memory parity error";
        case 10:
            return "gateway path unavailable";
        case 11:
            return "the module behind the gateway did not answer";
        default:
            // Codes without words of their own still show their number, so the user's message
            // keeps what the device sent.
            return "exception code " + std::to_string(code);
    }
}

}  // namespace kv52::rtu
