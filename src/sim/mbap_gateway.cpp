/*
 * Turns one client's Modbus TCP stream into a queue of RTU requests and matches module replies to
 * its front. feed() parses requests into the queue, nextForModules() hands out the front one,
 * fromModules() gathers the answering bursts, and take() settles the front with a reply or an
 * exception and removes it. Until take() has done so, nextForModules() gives nothing, so a single
 * request is under way at a time.
 */
#include "sim/mbap_gateway.h"

#include "rtu/mbap.h"
#include "rtu/rtu.h"

namespace kv52::sim {

namespace mbap = rtu::mbap;

bool MbapGateway::feed(const std::uint8_t* data, std::size_t n, std::string& why) {
    m_stream.insert(m_stream.end(), data, data + n);
    return parse(why);
}

bool MbapGateway::parse(std::string& why) {
    // A broken stream stays broken: the first reason is kept and given again on later calls.
    if (!m_broken.empty()) {
        why = m_broken;
        return false;
    }
    while (m_waiting.size() < kMaxWaiting) {
        mbap::Frame f;
        const mbap::Take t = mbap::TakeFrame(m_stream, f);
        if (t == mbap::Take::NeedMore) return true;
        if (t == mbap::Take::Broken) {
            why = m_broken =
                "not Modbus TCP (a protocol id other than 0 or a length no request has)";
            return false;
        }
        Waiting w;
        w.transaction = f.transaction;
        w.unit = f.unit;
        w.function = f.pdu[0];
        w.broadcast = f.unit == 0 && rtu::IsWriteFunction(w.function);
        w.rtu = mbap::ToRtu(f.unit, f.pdu);
        m_waiting.push_back(std::move(w));
    }
    return true;
}

std::optional<Bytes> MbapGateway::nextForModules() {
    if (m_waiting.empty() || m_waiting.front().handed) return std::nullopt;
    m_waiting.front().handed = true;
    return m_waiting.front().rtu;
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
    const Bytes frame = mbap::FromRtu(rtuReply, w.transaction, w.unit);
    out.insert(out.end(), frame.begin(), frame.end());
}

Bytes MbapGateway::take(bool modulesBusy, std::vector<std::uint8_t>* units) {
    Bytes out;
    // Unit 0 accepts a reply from whatever station sent it. The exception bit is set on both sides
    // before comparing, so a request with function 0x03 matches 0x03 as well as 0x83.
    const auto fits = [](const Waiting& w, const Bytes& burst) {
        return burst.size() >= 4 && rtu::CrcOk(burst.data(), burst.size()) &&
               (w.unit == 0 || burst[0] == w.unit) &&
               (burst[1] | rtu::kExceptionBit) == (w.function | rtu::kExceptionBit);
    };
    while (!m_bursts.empty()) {
        Bytes burst = std::move(m_bursts.front());
        m_bursts.pop_front();
        // Only the request the modules have can be answered; anything else is noise, a spoilt
        // or a late reply.
        if (m_waiting.empty() || !m_waiting.front().handed) continue;
        const Waiting& w = m_waiting.front();
        if (!fits(w, burst)) continue;
        // The line echoed the request: the reply is still to come.
        if (burst == w.rtu && (modulesBusy || !m_bursts.empty())) continue;
        // A copy of the request also gets here when the modules are idle and no burst follows,
        // because a single write is confirmed with the very bytes that were sent.
        if (!w.broadcast) answer(w, burst, out);
        m_waiting.pop_front();
    }
    if (!modulesBusy && !m_waiting.empty() && m_waiting.front().handed) {
        // The modules are done with it and no reply came.
        unanswered(m_waiting.front(), out, units);
        m_waiting.pop_front();
    }
    // With the modules idle, an unfinished burst would otherwise be glued to the front of the next
    // reply.
    if (!modulesBusy) m_burst.clear();
    std::string why;
    parse(why);  // more requests from the stream, now there is room; broken() tells the rest
    return out;
}

void MbapGateway::unanswered(const Waiting& w, Bytes& out, std::vector<std::uint8_t>* units) const {
    // The caller still removes the broadcast from the queue, which frees the way for the next
    // request.
    if (w.broadcast) return;
    if (units) units->push_back(w.unit);
    const Bytes failed = mbap::Encode(w.transaction, w.unit,
                                      rtu::ExceptionPdu(w.function, rtu::Exception::TargetFailed));
    out.insert(out.end(), failed.begin(), failed.end());
}

}  // namespace kv52::sim
