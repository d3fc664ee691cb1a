/*
 * Turns register changes into Modbus request payloads and interprets what comes back. PlanWrites
 * picks the writes, payload() encodes each, and ReadRequest, ReplyWords and CheckReadBack serve to
 * verify them. Payloads are built without the CRC.
 */
#include "overview/write_plan.h"

namespace kv52::overview {

namespace {

// The Modbus limit for one write of several registers; its 246 data bytes also fit the one-byte
// count.
constexpr std::size_t kMaxWriteRegisters = 123;

void PutWord(Bytes& b, std::uint16_t w) {
    b.push_back(static_cast<std::uint8_t>(w >> 8));
    b.push_back(static_cast<std::uint8_t>(w & 0xFF));
}

}  // namespace

// Words go high byte first. Station 1 writing 5 and 6 from register 16 gives 01 10 00 10 00 02 04
// 00 05 00 06.
Bytes PlannedWrite::payload(std::uint8_t station) const {
    Bytes b{station, static_cast<std::uint8_t>(single() ? 0x06 : 0x10)};
    PutWord(b, start);
    if (single()) {
        PutWord(b, values.front());
        return b;
    }
    PutWord(b, static_cast<std::uint16_t>(values.size()));
    b.push_back(static_cast<std::uint8_t>(2 * values.size()));
    for (const std::uint16_t v : values) PutWord(b, v);
    return b;
}

std::vector<PlannedWrite> PlanWrites(const RegisterValues& held, const RegisterValues& wanted) {
    std::vector<PlannedWrite> plan;
    for (const auto& [reg, value] : wanted) {
        const auto h = held.find(reg);
        // An unchanged register is left out and so splits a run: changes at 10 and 12 with 11
        // equal make two writes. A register not in `held` is written.
        if (h != held.end() && h->second == value) continue;
        if (!plan.empty()) {
            PlannedWrite& last = plan.back();
            if (last.start + last.values.size() == reg && last.values.size() < kMaxWriteRegisters) {
                last.values.push_back(value);
                continue;
            }
        }
        plan.push_back({reg, {value}});
    }
    return plan;
}

Bytes ReadRequest(std::uint8_t station, std::uint16_t start, std::uint16_t count) {
    Bytes b{station, 0x03};
    PutWord(b, start);
    PutWord(b, count);
    return b;
}

std::vector<std::uint16_t> ReplyWords(const Bytes& frame) {
    std::vector<std::uint16_t> out;
    if (frame.size() < 5) return out;
    const std::size_t n = frame[2] / 2;
    // The byte count is at frame[2] and the words start at frame[3]; the second test stops at the
    // frame's end if the count claims more.
    for (std::size_t i = 0; i < n && 4 + 2 * i < frame.size(); ++i)
        out.push_back(static_cast<std::uint16_t>(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]));
    return out;
}

std::map<std::uint16_t, ReadBackResult> CheckReadBack(const RegisterValues& written,
                                                      const RegisterValues& readBack) {
    std::map<std::uint16_t, ReadBackResult> out;
    // Only written registers are judged; extra ones read back are ignored.
    for (const auto& [reg, value] : written) {
        const auto r = readBack.find(reg);
        if (r == readBack.end())
            out[reg] = {ReadBack::Missing, 0};
        else
            out[reg] = {r->second == value ? ReadBack::Confirmed : ReadBack::Differs, r->second};
    }
    return out;
}

}  // namespace kv52::overview
