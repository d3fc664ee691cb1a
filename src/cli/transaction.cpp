/*
 * Runs Modbus RTU exchanges: adds the CRC, sends the request, collects bytes until a valid reply
 * or a time limit, and repeats failed attempts. transact drives the attempts and once performs a
 * single one, calling FindReply on the growing buffer and Judge on the frame it finds. Framing
 * relies on function code, length and CRC at each offset, so noise or another station's frame
 * ahead of the reply does not hide it. The register methods only build payloads and, for reads,
 * unpack the words.
 */
#include "cli/transaction.h"

#include <algorithm>

namespace kv52::cli {

namespace {

constexpr std::uint8_t kExceptionBit = 0x80;

// A request to station 0 accepts a reply from any station.
bool StationOk(std::uint8_t got, std::uint8_t asked) {
    return asked == 0 || got == asked;
}

// Length of the frame at buf[s] from its function code; 0 when the code does not tell (or the
// byte count has not arrived yet, then `needMore` is set).
std::size_t LengthAt(const Bytes& buf, std::size_t s, bool& needMore) {
    needMore = false;
    const std::uint8_t fc = buf[s + 1];
    // Station, function code, exception code and two CRC bytes.
    if (fc & kExceptionBit) return 5;
    switch (fc) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
            if (buf.size() - s < 3) {
                needMore = true;
                return 0;
            }
            // The byte count covers the data alone; station, function code, the count itself and
            // the CRC make up the other 5. Two registers carry 4 data bytes, so the frame is 9
            // long.
            return 5u + buf[s + 2];
        case 0x05:
        case 0x06:
        case 0x0F:
        case 0x10:
            return 8;
        default:
            return 0;
    }
}

// The caller must have checked that len bytes are present from s. Below 4 there is no room for
// station, function code and CRC, and the guard also keeps len - 2 from wrapping. The CRC travels
// low byte first, unlike the register words.
bool CrcOk(const Bytes& buf, std::size_t s, std::size_t len) {
    if (len < 4) return false;
    const std::uint16_t crc = codec::Crc16(buf.data() + s, len - 2);
    return buf[s + len - 2] == (crc & 0xFF) && buf[s + len - 1] == (crc >> 8);
}

std::uint16_t Word(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

bool IsBroadcastWrite(const Bytes& req) {
    return req[0] == 0 && (req[1] == 0x05 || req[1] == 0x06 || req[1] == 0x0F || req[1] == 0x10);
}

// The checks that need the request: byte count of reads, echo of writes.
Reply Judge(const Bytes& req, Bytes frame) {
    Reply r;
    r.frame = std::move(frame);
    const Bytes& f = r.frame;
    if (f[1] & kExceptionBit) {
        r.outcome = Outcome::Exception;
        r.exceptionCode = f[2];
        r.detail = ExceptionText(f[2]);
        return r;
    }
    r.outcome = Outcome::Ok;
    switch (req[1]) {
        case 0x03:
        case 0x04:
            // A read of 4 registers must bring 8 data bytes. This catches a well-formed reply to a
            // different read, and lets readHolding index the frame without checks of its own.
            if (req.size() >= 6 && f[2] != 2 * Word(req, 4)) {
                r.outcome = Outcome::BadReply;
                r.detail = "the reply carries " + std::to_string(f[2]) + " data bytes instead of " +
                           std::to_string(2 * Word(req, 4));
            }
            break;
        case 0x05:
        case 0x06:
        case 0x0F:
        case 0x10:
            // Bytes 2 to 5 hold the address and then the value or quantity, which a write reply
            // repeats.
            if (req.size() < 6 || !std::equal(req.begin() + 2, req.begin() + 6, f.begin() + 2)) {
                r.outcome = Outcome::BadReply;
                r.detail = "the reply does not echo the write";
            }
            break;
        default:
            break;
    }
    return r;
}

}  // namespace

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
            return "gateway target device failed to respond";
        default:
            return "exception code " + std::to_string(code);
    }
}

// Tries every offset as the start of a frame. For a request 01 03 and the buffer 00 01 03 02 00 2A
// plus two CRC bytes, offset 0 fails on the function code; offset 1 matches with length 5 + 2 = 7
// and is found if the CRC fits. The buffer is left alone; the caller removes what it has used.
FrameSearch FindReply(const Bytes& buf, const Bytes& request, bool atSilence) {
    FrameSearch out;
    if (request.size() < 2) return out;
    const std::uint8_t fc = request[1];
    for (std::size_t s = 0; s + 1 < buf.size(); ++s) {
        if (buf[s + 1] != fc && buf[s + 1] != (fc | kExceptionBit)) continue;
        bool needMore = false;
        std::size_t len = LengthAt(buf, s, needMore);
        // Moves on instead of stopping, because this offset may be a chance match and a complete
        // frame may start later.
        if (needMore) continue;
        if (len == 0) {
            // Without a known length only the end of transmission marks the end of the frame, so
            // such replies are tried once the line is silent, taking everything up to the end of
            // the buffer.
            if (!atSilence) continue;
            len = buf.size() - s;
        }
        if (buf.size() - s < len || !CrcOk(buf, s, len)) continue;
        out.kind = StationOk(buf[s], request[0]) ? FrameSearch::Found : FrameSearch::Foreign;
        out.start = s;
        out.length = len;
        return out;
    }
    return out;
}

Transactor::Transactor(ISerialLib& lib, ITickCounter& ticks, ISleeper& sleeper, int port,
                       EngineOptions options)
    : m_lib(lib), m_ticks(ticks), m_sleeper(sleeper), m_port(port), m_options(options) {}

// Empties the input before a request, since a late reply to an earlier one could otherwise pass
// for the answer. At most 64 reads of 1024 bytes are made; a read error ends the loop as well.
void Transactor::flush() {
    Bytes stale;
    std::uint8_t chunk[1024];
    // Bounded, so a line that never stops talking cannot hold the tool here.
    for (int i = 0; i < 64; ++i) {
        const int n = m_lib.sio_read(m_port, chunk, sizeof chunk);
        if (n <= 0) break;
        stale.insert(stale.end(), chunk, chunk + n);
    }
    trace(TraceKind::Flushed, stale);
}

Reply Transactor::transact(const Bytes& payload) {
    Reply r;
    if (payload.size() < 2) {
        r.outcome = Outcome::BadReply;
        r.detail = "a request needs at least a station and a function code";
        return r;
    }
    // Retries come on top of the first attempt: 2 retries allow 3 attempts, and a negative setting
    // counts as 0.
    const int attempts = 1 + std::max(0, m_options.retries);
    for (int a = 1; a <= attempts; ++a) {
        r = once(payload);
        r.attempts = a;
        // An exception is an answer and a port error would not be cured by asking again, so only
        // silence and damaged replies are repeated.
        if (r.outcome != Outcome::NoReply && r.outcome != Outcome::BadReply) break;
        // Silence is the expected result of a broadcast write, so it becomes success at the first
        // attempt. Such a Reply is Ok with an empty frame; check `broadcast` before reading the
        // frame.
        if (r.outcome == Outcome::NoReply && IsBroadcastWrite(payload)) {
            r.outcome = Outcome::Ok;
            r.broadcast = true;
            break;
        }
    }
    return r;
}

Reply Transactor::once(const Bytes& payload) {
    Reply r;
    flush();
    const Bytes frame = codec::AppendCRC(payload);
    const int w = m_lib.sio_write(m_port, frame.data(), static_cast<int>(frame.size()));
    trace(TraceKind::Sent, frame);
    if (w != static_cast<int>(frame.size())) {
        r.outcome = Outcome::PortError;
        r.detail = w < 0 ? std::string("writing to the port failed: ") + SioErrorText(w)
                         : "the port took only part of the request";
        return r;
    }

    // A long reply at a slow rate needs its wire time on top of the response time-out.
    const std::uint32_t byteMs =
        static_cast<std::uint32_t>(11000 / std::max(1L, m_options.baud) + 1);
    const std::uint32_t cap = m_options.timeoutMs + 260 * byteMs + m_options.silenceMs;

    // Times are compared as unsigned differences, which stay right when the 32-bit tick count
    // wraps to zero.
    const std::uint32_t t0 = m_ticks.GetTickCount();
    std::uint32_t lastByte = t0;
    Bytes buf;
    std::uint8_t chunk[1024];
    for (;;) {
        const int n = m_lib.sio_read(m_port, chunk, sizeof chunk);
        const std::uint32_t now = m_ticks.GetTickCount();
        if (n < 0) {
            r.outcome = Outcome::PortError;
            r.detail = std::string("reading from the port failed: ") + SioErrorText(n);
            return r;
        }
        if (n > 0) {
            buf.insert(buf.end(), chunk, chunk + n);
            lastByte = now;
        }
        // Means that something arrived and then stopped. An empty buffer is never silent; the
        // response time-out handles that case.
        const bool silent = !buf.empty() && now - lastByte > m_options.silenceMs;
        FrameSearch found = FindReply(buf, payload, silent);
        // Drops another station's frame with everything before it, then searches the rest, because
        // the real reply may already be in the same chunk.
        while (found.kind == FrameSearch::Foreign) {
            trace(TraceKind::Ignored,
                  Bytes(buf.begin(), buf.begin() + static_cast<long>(found.start + found.length)));
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(found.start + found.length));
            found = FindReply(buf, payload, silent);
        }
        if (found.kind == FrameSearch::Found) {
            trace(TraceKind::Ignored,
                  Bytes(buf.begin(), buf.begin() + static_cast<long>(found.start)));
            const auto first = buf.begin() + static_cast<long>(found.start);
            Bytes reply(first, first + static_cast<long>(found.length));
            trace(TraceKind::Received, reply);
            return Judge(payload, std::move(reply));
        }
        const std::uint32_t elapsed = now - t0;
        // The response time-out applies only while nothing is buffered. Once bytes have arrived,
        // the wait ends on silence or at the cap, so a slow but steady reply is not cut off. A
        // buffer emptied of foreign frames counts as no reply again.
        if (buf.empty()) {
            if (elapsed >= m_options.timeoutMs) {
                r.outcome = Outcome::NoReply;
                r.detail = "no reply within " + std::to_string(m_options.timeoutMs) + " ms";
                return r;
            }
        } else if (silent || elapsed > cap) {
            trace(TraceKind::Ignored, buf);
            r.outcome = Outcome::BadReply;
            r.detail = "no valid reply (CRC error or incomplete frame, " +
                       std::to_string(buf.size()) + " bytes: " + codec::GetHEXString(buf) + ")";
            return r;
        }
        m_sleeper.sleepMs(m_options.pollMs);
    }
}

Reply Transactor::readHolding(std::uint8_t station, std::uint16_t start, std::uint16_t count,
                              std::vector<std::uint16_t>& values) {
    const Bytes req = {station,
                       0x03,
                       static_cast<std::uint8_t>(start >> 8),
                       static_cast<std::uint8_t>(start & 0xFF),
                       static_cast<std::uint8_t>(count >> 8),
                       static_cast<std::uint8_t>(count & 0xFF)};
    Reply r = transact(req);
    if (r.outcome == Outcome::Ok) {
        values.clear();
        // Data starts after station, function code and byte count, so register 1 is at bytes 5 and
        // 6. `values` is replaced only on success and keeps its old content otherwise.
        for (std::size_t i = 0; i < count; ++i) values.push_back(Word(r.frame, 3 + 2 * i));
    }
    return r;
}

Reply Transactor::writeSingle(std::uint8_t station, std::uint16_t reg, std::uint16_t value) {
    return transact({station, 0x06, static_cast<std::uint8_t>(reg >> 8),
                     static_cast<std::uint8_t>(reg & 0xFF), static_cast<std::uint8_t>(value >> 8),
                     static_cast<std::uint8_t>(value & 0xFF)});
}

// The byte count has a single byte in the frame, so `values` may hold at most 127 words. Two
// values make a payload of 7 + 4 = 11 bytes before the CRC.
Reply Transactor::writeMultiple(std::uint8_t station, std::uint16_t start,
                                const std::vector<std::uint16_t>& values) {
    const auto count = static_cast<std::uint16_t>(values.size());
    Bytes req = {station,
                 0x10,
                 static_cast<std::uint8_t>(start >> 8),
                 static_cast<std::uint8_t>(start & 0xFF),
                 static_cast<std::uint8_t>(count >> 8),
                 static_cast<std::uint8_t>(count & 0xFF),
                 static_cast<std::uint8_t>(2 * count)};
    for (const std::uint16_t v : values) {
        req.push_back(static_cast<std::uint8_t>(v >> 8));
        req.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return transact(req);
}

}  // namespace kv52::cli
