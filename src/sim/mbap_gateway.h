// The simulator's Modbus TCP side for one client: MBAP requests in, RTU frames to the modules
// one at a time, RTU replies back out as MBAP replies with the request's transaction id and
// unit. A request to a unit nobody answers gets the gateway exception 0x0B ("target device
// failed to respond") as soon as the modules have had it and no reply is on its way; a write
// to unit 0 is a broadcast and gets no reply. No sockets and no clock: the program feeds it
// bytes and asks it what to send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace kv52::sim {

class MbapGateway {
  public:
    // Requests taken off the stream at most; the bytes behind them wait in the stream.
    static constexpr std::size_t kMaxWaiting = 32;
    // Bytes of the stream held beyond those: the program stops reading the client past this.
    static constexpr std::size_t kMaxStream = 4096;

    // Bytes from the client. false: the stream is not Modbus TCP (protocol id not 0, a length
    // no request has); why says so, and the client is to be dropped.
    bool feed(const std::uint8_t* data, std::size_t n, std::string& why);
    // Whether the program should read more of the client now.
    bool wantsMore() const { return m_stream.size() < kMaxStream; }

    // The RTU frame of the next request for the modules, once the one before is settled (its
    // reply or its 0x0B taken); nullopt when there is none or the one before is not settled.
    std::optional<Bytes> nextForModules();

    // Bytes the modules sent back to this client, in order; last: the end of one burst.
    void fromModules(const Bytes& bytes, bool last);

    // The MBAP replies that are ready. modulesBusy: whether the modules still have the request
    // handed to them or a reply to it on the way (Server::busyFor); when not, and it has had
    // no reply, it gets 0x0B (its unit is added to unanswered when given).
    Bytes take(bool modulesBusy, std::vector<std::uint8_t>* unanswered = nullptr);

    // Requests taken off the stream and not yet answered.
    std::size_t waiting() const { return m_waiting.size(); }
    // Why the stream is not Modbus TCP, once found (also by take()); empty while it is.
    const std::string& broken() const { return m_broken; }

  private:
    struct Waiting {
        std::uint16_t transaction;
        std::uint8_t unit;
        std::uint8_t function;
        bool broadcast;  // a write to unit 0: no reply goes back
        bool handed = false;
        Bytes rtu;
    };
    bool parse(std::string& why);
    void answer(const Waiting& w, const Bytes& rtuReply, Bytes& out) const;
    // Exception 0x0B for a request no module answered; nothing for a broadcast.
    void unanswered(const Waiting& w, Bytes& out, std::vector<std::uint8_t>* units) const;

    std::vector<std::uint8_t> m_stream;
    std::deque<Waiting> m_waiting;
    Bytes m_burst;
    std::deque<Bytes> m_bursts;  // whole bursts from the modules, not yet matched
    std::string m_broken;
};

}  // namespace kv52::sim
