// A module behind the recording serial library, in virtual time: it answers 0x03, 0x06 and
// 0x10 from a register table after a turn-around, and can be told to stay silent, answer with
// an exception or keep a register at a value of its own.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "codec/codec.h"
#include "platform/virtual_time.h"
#include "serial/sio_fake.h"

namespace kv52::test {

class FakeModule {
  public:
    FakeModule(FakeSerialLib& lib, VirtualClock& clock, int port)
        : m_lib(lib), m_clock(clock), m_port(port) {
        lib.onWrite = [this](int p, const Bytes& frame) {
            if (p == m_port) answer(frame);
        };
    }

    std::map<std::uint16_t, std::uint16_t> regs;
    std::uint8_t station = 1;
    std::uint32_t turnaroundMs = 20;
    bool silent = false;
    std::optional<std::uint8_t> exception;  // answer every request with this code
    std::set<std::uint16_t> stuck;          // registers that ignore writes
    std::vector<std::uint64_t> requestTimes;

  private:
    static std::uint16_t Word(const Bytes& b, std::size_t at) {
        return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
    }
    static void Put(Bytes& b, std::uint16_t w) {
        b.push_back(static_cast<std::uint8_t>(w >> 8));
        b.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    void store(std::uint16_t reg, std::uint16_t v) {
        if (!stuck.count(reg)) regs[reg] = v;
    }
    void answer(const Bytes& f) {
        requestTimes.push_back(m_clock.now());
        if (silent || f.size() < 8) return;
        if (f[0] != station && f[0] != 0) return;
        Bytes r{station, f[1]};
        if (exception) {
            r[1] |= 0x80;
            r.push_back(*exception);
        } else if (f[1] == 0x03) {
            const std::uint16_t start = Word(f, 2), n = Word(f, 4);
            r.push_back(static_cast<std::uint8_t>(2 * n));
            for (std::uint16_t i = 0; i < n; ++i)
                Put(r, regs[static_cast<std::uint16_t>(start + i)]);
        } else if (f[1] == 0x06) {
            store(Word(f, 2), Word(f, 4));
            r.insert(r.end(), f.begin() + 2, f.begin() + 6);
        } else if (f[1] == 0x10) {
            const std::uint16_t start = Word(f, 2), n = Word(f, 4);
            for (std::uint16_t i = 0; i < n; ++i)
                store(static_cast<std::uint16_t>(start + i), Word(f, 7 + 2 * i));
            r.insert(r.end(), f.begin() + 2, f.begin() + 6);
        }
        m_lib.queueIncoming(m_port, codec::AppendCRC(r), m_clock.GetTickCount() + turnaroundMs);
    }

    FakeSerialLib& m_lib;
    VirtualClock& m_clock;
    int m_port;
};

}  // namespace kv52::test
