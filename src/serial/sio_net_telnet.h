// The telnet stream of an RFC 2217 serial server: commands and subnegotiations taken out of the
// data wherever the reads split them, IAC IAC turned back into one 0xFF, and the COM-port
// option's commands built with their values escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv52::net::telnet {

inline constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                              SE = 240;
inline constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;

// COM-port option commands from the client; the server answers with the same plus 100.
inline constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
                              kSetControl = 5, kNotifyLineState = 6, kNotifyModemState = 7,
                              kSetLineStateMask = 10, kSetModemStateMask = 11, kPurgeData = 12;
inline constexpr std::uint8_t kServerOffset = 100;

struct Command {
    std::uint8_t verb = 0;  // WILL, WONT, DO, DONT, or SB for a subnegotiation
    std::uint8_t option = 0;
    std::vector<std::uint8_t> sub;  // SB: the bytes after the option, IAC IAC undone
    std::size_t at = 0;             // the size of the data it was fed into when it ended
};

class Decoder {
  public:
    // The longest subnegotiation kept; longer ones are cut (a COM-port reply is 5 bytes).
    static constexpr std::size_t kMaxSub = 64;

    // Feeds bytes from the server: data goes to `data`, whole commands to `commands`; an
    // unfinished sequence waits for the next feed.
    void feed(const std::uint8_t* bytes, std::size_t n, std::vector<std::uint8_t>& data,
              std::vector<Command>& commands);
    void reset() { *this = Decoder{}; }

  private:
    enum class State { Data, Iac, Verb, SubOption, Sub, SubIac } m_state = State::Data;
    std::uint8_t m_verb = 0;
    Command m_sub;
};

// Data for the server: every 0xFF doubled.
std::vector<std::uint8_t> Escape(const std::uint8_t* data, std::size_t n);
// IAC verb option.
std::vector<std::uint8_t> Negotiate(std::uint8_t verb, std::uint8_t option);
// IAC SB COM-PORT-OPTION command value... IAC SE, the value escaped.
std::vector<std::uint8_t> ComPort(std::uint8_t command, const std::vector<std::uint8_t>& value);

}  // namespace kv52::net::telnet
