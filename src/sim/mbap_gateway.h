// The simulator's Modbus TCP side for one client: MBAP requests in, RTU frames to the modules,
// RTU replies back out as MBAP replies with the request's transaction id and unit. A request
// to a unit nobody answers gets the gateway exception 0x0B ("target device failed to respond")
// as soon as the modules have had the request and no reply is on its way; a write to unit 0
// is a broadcast and gets no reply. No sockets and no clock: the program feeds it bytes and
// asks it what to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace kv52::sim {

class MbapGateway {
  public:
    // Requests a client may have waiting at once; one more and it is dropped.
    static constexpr std::size_t kMaxWaiting = 32;

    // Bytes from the client; the RTU frames of the whole requests among them are appended to
    // toModules. false: the stream is not Modbus TCP (protocol id not 0, a length no request
    // has) or too many requests wait; why says which, and the client is to be dropped.
    bool feed(const std::uint8_t* data, std::size_t n, std::vector<Bytes>& toModules,
              std::string& why);

    // Bytes the modules sent back to this client, in order; last: the end of one burst.
    void fromModules(const Bytes& bytes, bool last);

    // The MBAP replies that are ready. modulesBusy: whether the modules still have a request
    // of this client or a reply to it on the way (Server::busyFor); when not, every request
    // still waiting went unanswered. The units that got 0x0B are added to unanswered when given.
    Bytes take(bool modulesBusy, std::vector<std::uint8_t>* unanswered = nullptr);

    std::size_t waiting() const { return m_waiting.size(); }

  private:
    struct Waiting {
        std::uint16_t transaction;
        std::uint8_t unit;
        std::uint8_t function;
        bool broadcast;  // a write to unit 0: no reply goes back
        Bytes rtu;
    };
    void answer(const Waiting& w, const Bytes& rtuReply, Bytes& out) const;
    // Exception 0x0B for a request no module answered; nothing for a broadcast.
    void unanswered(const Waiting& w, Bytes& out, std::vector<std::uint8_t>* units) const;

    std::vector<std::uint8_t> m_stream;
    std::deque<Waiting> m_waiting;
    Bytes m_burst;
    std::deque<Bytes> m_bursts;  // whole bursts from the modules, not yet matched
};

}  // namespace kv52::sim
