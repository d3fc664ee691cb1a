// Network lines named as URLs: tcp://HOST:PORT (the RTU bytes as they are, a serial server in
// transparent mode), rfc2217://HOST:PORT (telnet with remote line settings) and
// modbus-tcp://HOST:PORT (a Modbus TCP gateway). tcp:// and modbus-tcp:// may name the far
// end's rate (?baud=19200) for the time-outs; modbus-tcp:// may fix the unit id (?unit=N).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv52::net {

enum class Scheme { Tcp, Rfc2217, ModbusTcp };

struct NetUrl {
    Scheme scheme = Scheme::Tcp;
    std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets)
    std::uint16_t port = 0;
    long baud = 0;  // the far end's rate named in the URL; 0 when not named
    int unit = -1;  // modbus-tcp: the unit id for every request; -1: the request's station
};

// "tcp", "rfc2217", "modbus-tcp".
const char* SchemeName(Scheme scheme);

// True for text that is meant as a URL (it has "://"), so a bad one is reported as such rather
// than taken for a device path or a COM number.
bool LooksLikeUrl(std::string_view text);

// The URL, or nullopt with `error` naming the part that is wrong (scheme, host, port or a
// parameter) and what it may be.
std::optional<NetUrl> ParseNetUrl(std::string_view text, std::string* error = nullptr);

// The URL written back in its plain form; ParseNetUrl reads it back to the same value.
std::string ToString(const NetUrl& url);

}  // namespace kv52::net
