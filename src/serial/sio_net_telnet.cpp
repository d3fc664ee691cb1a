/*
 * Splits a telnet stream into data and commands with a state machine that takes one byte per step,
 * and builds the sequences for the other direction. The state, the verb and a half-read
 * subnegotiation stay in the decoder between calls, so a sequence may be split at any byte. A
 * decoder therefore belongs to one connection and needs a reset before it serves another.
 */
#include "serial/sio_net_telnet.h"

namespace kv52::net::telnet {

void Decoder::feed(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& data,
                   std::vector<Command>& commands) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = bytes[i];
        switch (m_state) {
            case State::Data:
                if (b == IAC) {
                    m_state = State::Iac;
                } else {
                    data.push_back(b);
                }
                break;
            case State::Iac:
                if (b == IAC) {
                    data.push_back(IAC);
                    m_state = State::Data;
                } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                    m_verb = b;
                    m_state = State::Verb;
                } else if (b == SB) {
                    m_state = State::SubOption;
                } else {
                    m_state = State::Data;  // NOP, GA, AYT, a stray SE ...: no data
                }
                break;
            case State::Verb:
                // data.size() records how much data came before the command, including what the
                // caller's buffer already held.
                commands.push_back(Command{m_verb, b, {}, data.size()});
                m_state = State::Data;
                break;
            case State::SubOption:
                m_sub = Command{SB, b, {}};
                m_state = State::Sub;
                break;
            case State::Sub:
                if (b == IAC) {
                    // Bytes beyond the limit are dropped but the state stays, so the closing IAC
                    // SE is still found and the rest does not leak into the data.
                    m_state = State::SubIac;
                } else if (m_sub.sub.size() < kMaxSub) {
                    m_sub.sub.push_back(b);
                }
                break;
            case State::SubIac:
                if (b == SE) {
                    // Taken at SE rather than at SB; no data is added in between, so both would
                    // give the same position.
                    m_sub.at = data.size();
                    commands.push_back(std::move(m_sub));
                    m_sub = Command{};
                    m_state = State::Data;
                } else {
                    // IAC IAC is a 0xFF of the value; anything else is a broken sequence,
                    // kept as value so the data never gains bytes of it.
                    if (m_sub.sub.size() < kMaxSub) m_sub.sub.push_back(b);
                    m_state = State::Sub;
                }
                break;
        }
    }
}

std::vector<std::uint8_t> Escape(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out;
    // The 4 spare bytes cover a few doubled 0xFF; more of them merely make the vector grow.
    out.reserve(n + 4);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(data[i]);
        if (data[i] == IAC) out.push_back(IAC);
    }
    return out;
}

std::vector<std::uint8_t> Negotiate(std::uint8_t verb, std::uint8_t option) {
    return {IAC, verb, option};
}

std::vector<std::uint8_t> ComPort(std::uint8_t command, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> out{IAC, SB, kComPort, command};
    // Only the value is escaped, as the framing IAC bytes must stay single. A value of 0, 0, 0xFF,
    // 0 goes out as five bytes.
    const auto escaped = Escape(value.data(), value.size());
    out.insert(out.end(), escaped.begin(), escaped.end());
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

}  // namespace kv52::net::telnet
