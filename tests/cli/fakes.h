// Test doubles for kv52ctl: virtual sleeps, a serial library handle that forwards to a fake
// the test keeps, and a module that answers 0x03/0x06/0x10 from a register bank.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "codec/codec.h"
#include "platform/virtual_time.h"
#include "serial/sio_fake.h"

namespace kv52::cli::test {

class ForwardingLib final : public ISerialLib {
  public:
    explicit ForwardingLib(ISerialLib& to) : m_to(to) {}
    int sio_open(int p) override { return m_to.sio_open(p); }
    int sio_close(int p) override { return m_to.sio_close(p); }
    int sio_ioctl(int p, int b, int m) override { return m_to.sio_ioctl(p, b, m); }
    int sio_flowctrl(int p, int m) override { return m_to.sio_flowctrl(p, m); }
    int sio_DTR(int p, int m) override { return m_to.sio_DTR(p, m); }
    int sio_RTS(int p, int m) override { return m_to.sio_RTS(p, m); }
    long sio_getbaud(int p) override { return m_to.sio_getbaud(p); }
    int sio_read(int p, std::uint8_t* b, int n) override { return m_to.sio_read(p, b, n); }
    int sio_write(int p, const std::uint8_t* b, int n) override { return m_to.sio_write(p, b, n); }
    int sio_GetWriteTimeouts(int p, std::int32_t& t) override {
        return m_to.sio_GetWriteTimeouts(p, t);
    }
    int sio_SetWriteTimeouts(int p, std::int32_t t) override {
        return m_to.sio_SetWriteTimeouts(p, t);
    }

  private:
    ISerialLib& m_to;
};

// Answers like a Modbus slave at `station`, `delayMs` after each request.
class FakeModule {
  public:
    FakeModule(FakeSerialLib& lib, VirtualClock& clock, std::uint8_t station = 1)
        : m_lib(lib), m_clock(clock), m_station(station) {
        m_lib.onWrite = [this](int port, const Bytes& frame) { answer(port, frame); };
    }
    std::map<std::uint16_t, std::uint16_t> regs;
    bool refuseMultiRead = false;         // quantity > 1 gets "illegal data address"
    std::uint8_t multiReadException = 0;  // when set: quantity > 1 gets this exception
    std::set<int> dropRequests;           // requests (counted from 1) that get no answer
    std::uint32_t delayMs = 5;
    std::set<std::uint16_t> missing;  // registers answered with "illegal data address"
    bool corruptCrc = false;          // every reply with its last byte altered
    int onlyPort = 0;                 // when set: silent on every other port
    long onlyRate = 0;                // when set: silent at every other rate

  private:
    static Bytes Exception(std::uint8_t st, std::uint8_t fc, std::uint8_t code) {
        return codec::AppendCRC({st, static_cast<std::uint8_t>(fc | 0x80), code});
    }
    void answer(int port, const Bytes& f) {
        if (f.size() < 4 || !codec::CheckCRC(f, static_cast<std::int16_t>(f.size()))) return;
        if ((onlyPort && port != onlyPort) || (onlyRate && m_lib.rateOf(port) != onlyRate)) return;
        if (f[0] != m_station && f[0] != 0) return;
        if (dropRequests.count(++m_heard)) return;
        const std::uint8_t st = m_station;
        const auto word = [&](std::size_t at) {
            return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
        };
        Bytes reply;
        const std::uint16_t start = word(2);
        if (f[1] == 0x03) {
            const std::uint16_t n = word(4);
            reply = {st, 0x03, static_cast<std::uint8_t>(2 * n)};
            if (multiReadException && n > 1) reply = Exception(st, 0x03, multiReadException);
            for (std::uint16_t i = 0; i < n; ++i) {
                if (reply[1] != 0x03) break;
                if (missing.count(static_cast<std::uint16_t>(start + i)) ||
                    (refuseMultiRead && n > 1)) {
                    reply = Exception(st, 0x03, 2);
                    break;
                }
                const std::uint16_t v = regs[static_cast<std::uint16_t>(start + i)];
                reply.push_back(static_cast<std::uint8_t>(v >> 8));
                reply.push_back(static_cast<std::uint8_t>(v & 0xFF));
            }
        } else if (f[1] == 0x06) {
            regs[start] = word(4);
            reply = Bytes(f.begin(), f.begin() + 6);
        } else if (f[1] == 0x10) {
            const std::uint16_t n = word(4);
            for (std::uint16_t i = 0; i < n; ++i)
                regs[static_cast<std::uint16_t>(start + i)] = word(7 + 2u * i);
            reply = Bytes(f.begin(), f.begin() + 6);
        } else {
            reply = Exception(st, f[1], 1);
        }
        if (reply.size() > 3 && !(reply[1] & 0x80)) reply = codec::AppendCRC(reply);
        if (f[0] == 0 && f[1] != 0x03) return;  // broadcast writes get no answer
        if (corruptCrc) reply.back() ^= 0x5A;
        m_lib.queueIncoming(port, reply, m_clock.GetTickCount() + delayMs);
    }

    FakeSerialLib& m_lib;
    VirtualClock& m_clock;
    std::uint8_t m_station;
    int m_heard = 0;
};

}  // namespace kv52::cli::test
