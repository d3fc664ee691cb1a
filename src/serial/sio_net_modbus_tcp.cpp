// The Modbus TCP line: each RTU frame goes to a gateway as a Modbus TCP request under a
// transaction id of its own, and the answer to the request under way comes back as an RTU
// frame; answers to older transactions still tell the round trip.
#include "rtu/mbap.h"
#include "serial/sio_net.h"

namespace kv52 {

int NetSerialLib::takeMbap(int port, Port& p, const std::uint8_t* buf, std::size_t n) {
    p.raw.insert(p.raw.end(), buf, buf + n);
    rtu::mbap::Frame f;
    while (true) {
        const auto take = rtu::mbap::TakeFrame(p.raw, f);
        if (take == rtu::mbap::Take::NeedMore) break;
        if (take == rtu::mbap::Take::Broken)
            return fail(port, p, SIO_IOERROR,
                        "the gateway's answer is not Modbus TCP (bad MBAP header)");
        if (const auto sent = p.sentAt.find(f.transaction); sent != p.sentAt.end()) {
            // Two bytes of CRC on the module's wire, one less of MBAP length.
            noteAnswer(p, sent->second.first, sent->second.second, f.pdu.size() + 3);
            p.sentAt.erase(sent);
        }
        // Not an answer to the request under way (an old transaction, another
        // unit): dropped, the wait goes on.
        if (!p.pending || f.transaction != p.pending->transaction || f.unit != p.pending->unit ||
            f.pdu.empty())
            continue;
        const auto rtu = rtu::mbap::ToRtu(p.pending->station, f.pdu);
        p.in.insert(p.in.end(), rtu.begin(), rtu.end());
        p.pending.reset();
    }
    return SIO_OK;
}

std::vector<std::uint8_t> NetSerialLib::mbapRequest(int port, Port& p, const std::uint8_t* rtu,
                                                    std::size_t n) {
    const std::uint8_t unit = p.url.unit >= 0 ? static_cast<std::uint8_t>(p.url.unit) : rtu[0];
    auto out = rtu::mbap::FromRtu(rtu, n, p.nextTransaction, unit);
    if (out.empty()) {
        m_errors[port] =
            net::ToString(p.url) + ": only whole Modbus frames with a valid CRC go to a gateway";
        return out;
    }
    p.pending = Pending{p.nextTransaction, unit, rtu[0]};
    p.nextTransaction = static_cast<std::uint16_t>(p.nextTransaction + 1);
    if (p.nextTransaction == 0) p.nextTransaction = 1;
    return out;
}

}  // namespace kv52
