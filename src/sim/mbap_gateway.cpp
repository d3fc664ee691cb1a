#include "sim/mbap_gateway.h"

#include "rtu/rtu.h"
#include "serial/sio_net_mbap.h"

namespace kv52::sim {

namespace {

bool IsWrite(std::uint8_t function) {
    return function == 0x05 || function == 0x06 || function == 0x0F || function == 0x10;
}

}  // namespace

bool MbapGateway::feed(const std::uint8_t* data, std::size_t n, std::vector<Bytes>& toModules,
                       std::string& why) {
    m_stream.insert(m_stream.end(), data, data + n);
    while (true) {
        net::mbap::Frame f;
        const net::mbap::Take t = net::mbap::TakeFrame(m_stream, f);
        if (t == net::mbap::Take::NeedMore) return true;
        if (t == net::mbap::Take::Broken) {
            why = "not Modbus TCP (a protocol id other than 0 or a length no request has)";
            return false;
        }
        if (m_waiting.size() >= kMaxWaiting) {
            why = "more than " + std::to_string(kMaxWaiting) + " requests waiting";
            return false;
        }
        Waiting w;
        w.transaction = f.transaction;
        w.unit = f.unit;
        w.function = f.pdu.empty() ? 0 : f.pdu[0];
        w.broadcast = f.unit == 0 && IsWrite(w.function);
        w.rtu = net::mbap::RtuFromPdu(f.unit, f.pdu);
        toModules.push_back(w.rtu);
        m_waiting.push_back(std::move(w));
    }
}

void MbapGateway::fromModules(const Bytes& bytes, bool last) {
    m_burst.insert(m_burst.end(), bytes.begin(), bytes.end());
    // A burst that never ends is no reply.
    if (m_burst.size() > rtu::kMaxFrame * 4) m_burst.clear();
    if (last) {
        m_bursts.push_back(std::move(m_burst));
        m_burst.clear();
    }
}

void MbapGateway::answer(const Waiting& w, const Bytes& rtuReply, Bytes& out) const {
    const Bytes mbap =
        net::mbap::RequestFromRtu(rtuReply.data(), rtuReply.size(), w.transaction, w.unit);
    out.insert(out.end(), mbap.begin(), mbap.end());
}

Bytes MbapGateway::take(bool modulesBusy, std::vector<std::uint8_t>* units) {
    Bytes out;
    const auto fits = [](const Waiting& w, const Bytes& burst) {
        return burst.size() >= 4 && rtu::CrcOk(burst.data(), burst.size()) &&
               (w.unit == 0 || burst[0] == w.unit) && (burst[1] & 0x7F) == (w.function & 0x7F);
    };
    while (!m_bursts.empty()) {
        Bytes burst = std::move(m_bursts.front());
        m_bursts.pop_front();
        // The modules take the requests in order: a burst answers the first waiting request
        // it fits, and every request before that one went unanswered.
        std::size_t k = 0;
        while (k < m_waiting.size() && !fits(m_waiting[k], burst)) ++k;
        if (k == m_waiting.size()) continue;  // noise, a spoilt or a stray reply
        // The line echoed the request: the reply is still to come.
        if (burst == m_waiting[k].rtu && (modulesBusy || !m_bursts.empty())) continue;
        for (std::size_t j = 0; j < k; ++j) unanswered(m_waiting[j], out, units);
        if (!m_waiting[k].broadcast) answer(m_waiting[k], burst, out);
        m_waiting.erase(m_waiting.begin(), m_waiting.begin() + static_cast<long>(k + 1));
    }
    if (!modulesBusy) {
        // The modules have had every request of this client and nothing more is coming.
        for (const Waiting& w : m_waiting) unanswered(w, out, units);
        m_waiting.clear();
        m_burst.clear();
    }
    return out;
}

void MbapGateway::unanswered(const Waiting& w, Bytes& out, std::vector<std::uint8_t>* units) const {
    if (w.broadcast) return;
    if (units) units->push_back(w.unit);
    const Bytes failed =
        net::mbap::RtuFromPdu(w.unit, {static_cast<std::uint8_t>(w.function | 0x80), 0x0B});
    answer(w, failed, out);
}

}  // namespace kv52::sim
