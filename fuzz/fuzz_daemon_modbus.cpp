// The bytes of a Modbus TCP client into kv52d's server rules: frames taken off the stream as
// the server does, each decided. Every answer is an exception of the request's function;
// everything passed to a line is the module's station and the request's PDU, and never a
// write unless the policy allowed every register it touches (all, none, or the offsets only),
// never one to the station, line settings, restart or reset.
#include <vector>

#include "daemon/modbus_server.h"
#include "fuzz_check.h"
#include "module/register_map.h"

using namespace kv52;
using namespace kv52::daemon;

namespace {

bool Protected(std::uint32_t r) {
    return r == regs::kStation || r == regs::kBaudIndex || r == regs::kStopIndex ||
           r == regs::kParityIndex || r == regs::kRestart || r == regs::kCommReset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The policy: nothing, everything, or the 32 offsets.
    const int policy = data[0] % 3;
    const auto allowed = [&](std::uint32_t r) {
        return policy == 1 || (policy == 2 && r >= 0x01F4 && r < 0x01F4 + 32);
    };
    const WriteCheck check = [&](std::uint16_t start, std::uint16_t count) {
        for (std::uint32_t r = start; r < static_cast<std::uint32_t>(start) + count; ++r)
            if (!allowed(r)) return std::string("not allowed");
        return std::string();
    };
    std::vector<std::uint8_t> stream(data + 1, data + size);
    for (;;) {
        rtu::mbap::Frame f;
        const rtu::mbap::Take t = rtu::mbap::TakeFrame(stream, f);
        if (t != rtu::mbap::Take::Frame) break;
        FUZZ_CHECK(!f.pdu.empty() && f.pdu.size() <= rtu::mbap::kMaxPdu);
        std::optional<int> station;
        if (f.unit == 1) station = 1;
        if (f.unit == 12) station = 2;
        std::string refused;
        const Decision d = Decide(f, station, check, &refused);
        const std::uint8_t fc = f.pdu[0];
        if (d.answer) {
            FUZZ_CHECK(d.answer->size() == 2 && (*d.answer)[0] == (fc | 0x80));
            FUZZ_CHECK(rtu::mbap::Encode(f.transaction, f.unit, *d.answer).size() == 9);
            continue;
        }
        FUZZ_CHECK(station.has_value());
        FUZZ_CHECK(d.payload.size() == f.pdu.size() + 1 && d.payload[0] == *station);
        FUZZ_CHECK(fc == 0x03 || fc == 0x06 || fc == 0x10);
        if (fc != 0x03) {
            FUZZ_CHECK(policy != 0 && refused.empty());
            const std::uint32_t start = static_cast<std::uint32_t>(f.pdu[1] << 8 | f.pdu[2]);
            const std::uint32_t count =
                fc == 0x06 ? 1 : static_cast<std::uint32_t>(f.pdu[3] << 8 | f.pdu[4]);
            for (std::uint32_t r = start; r < start + count; ++r)
                FUZZ_CHECK(!Protected(r) && allowed(r));
        }
        rtu::Reply reply;
        reply.outcome = static_cast<rtu::Outcome>(f.transaction % 5);
        reply.frame = codec::AppendCRC(d.payload);
        const Bytes answer = AnswerPdu(fc, reply);
        FUZZ_CHECK(!answer.empty() &&
                   rtu::mbap::Encode(f.transaction, f.unit, answer).size() <= 260);
    }
    return 0;
}
