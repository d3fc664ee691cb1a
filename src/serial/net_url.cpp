#include "serial/net_url.h"

#include <charconv>
#include <system_error>

#include "serial/sio.h"

namespace kv52::net {

namespace {

constexpr std::string_view kSchemes = "tcp://, rfc2217:// or modbus-tcp://";

std::string Quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        // The cast keeps bytes from 0x80 up positive, so both nibbles index kHex within 0 to 15; a
        // line feed comes out as \x0A.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Refuses signs, blanks and the empty string, so whatever passes is a number of 0 or more.
bool Digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ParseLong(std::string_view s, long& out) {
    // Nine digits reach 999999999 at most, which fits even a 32-bit long. Leading zeros count
    // towards the nine.
    if (!Digits(s) || s.size() > 9) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

bool HexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A DNS name or an IPv4 address: labels of letters, digits and '-', not starting or ending
// with '-', separated by single dots, 253 characters at most.
bool HostName(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    // Length of the current label. It is 0 at the start and after each dot, which is how a leading
    // dot, a double dot and a leading '-' are caught.
    std::size_t label = 0;
    char prev = '.';
    for (const char c : s) {
        if (c == '.') {
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-') {
            if (c == '-' && label == 0) return false;
            // 63 characters is the DNS limit for one label.
            if (++label > 63) return false;
        } else {
            return false;
        }
        prev = c;
    }
    // The last label has no dot after it to trigger the checks in the loop, so they are repeated
    // here; "plc." fails because its last label is empty.
    return label > 0 && prev != '-';
}

// An IPv6 address in its text form (the system's parser has the final word when connecting).
bool Ipv6(std::string_view s) {
    // The shortest address is "::", and 45 characters is the longest text form, six full groups
    // followed by a dotted IPv4 part.
    if (s.size() < 2 || s.size() > 45) return false;
    int colons = 0;
    for (const char c : s) {
        if (c == ':') {
            ++colons;
        } else if (!HexDigit(c) && c != '.') {
            return false;
        }
    }
    // Eight groups need seven colons, and the short form "::1" has two. This is a rough filter:
    // the number of digits in a group is not checked.
    return colons >= 2 && colons <= 7 && s.find(":::") == std::string_view::npos;
}

// Asks the line table code by code, so a URL can name just those rates that have a library code;
// 56000 is refused.
bool KnownRate(long rate) {
    for (int code = BAUD_50; code <= BAUD_921600; ++code)
        if (BaudCodeToRate(code) == rate) return true;
    return false;
}

}  // namespace

const char* SchemeName(Scheme scheme) {
    switch (scheme) {
        case Scheme::Tcp:
            return "tcp";
        case Scheme::Rfc2217:
            return "rfc2217";
        case Scheme::ModbusTcp:
            return "modbus-tcp";
    }
    // Reached if the value is none of the named schemes, which an enum can hold after a cast.
    return "tcp";
}

bool LooksLikeUrl(std::string_view text) {
    return text.find("://") != std::string_view::npos;
}

// Returns the parsed line, or nullopt with the reason in `error` if the caller passed one; on
// success `error` is left as it was.
std::optional<NetUrl> ParseNetUrl(std::string_view text, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<NetUrl> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    const std::size_t sep = text.find("://");
    if (sep == std::string_view::npos)
        return fail(Quoted(text) + " is not a URL (" + std::string(kSchemes) + "HOST:PORT)");
    const std::string_view scheme = text.substr(0, sep);
    NetUrl url;
    if (scheme == "tcp") {
        url.scheme = Scheme::Tcp;
    } else if (scheme == "rfc2217") {
        url.scheme = Scheme::Rfc2217;
    } else if (scheme == "modbus-tcp") {
        url.scheme = Scheme::ModbusTcp;
    } else {
        return fail("bad scheme " + Quoted(scheme) + " in " + Quoted(text) + ": use " +
                    std::string(kSchemes));
    }

    std::string_view rest = text.substr(sep + 3);
    std::string_view query;
    // The query comes off first, so that the checks for '/' and '@' below look at host and port
    // alone.
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    // Even a single slash after the port counts as a path and is refused.
    if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos)
        return fail("unexpected path " + Quoted(rest.substr(slash)) + " in " + Quoted(text) +
                    ": a network line is HOST:PORT");
    // HostName would refuse '@' as well, but with a message that does not tell the user why.
    if (rest.find('@') != std::string_view::npos)
        return fail("bad host in " + Quoted(text) + ": a network line takes no user name");

    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    // The brackets keep an address's own colons apart from the one before the port; they are
    // dropped from the stored host, and ToString puts them back.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return fail("bad host in " + Quoted(text) + ": \"[\" without \"]\"");
        host = rest.substr(1, close - 1);
        if (!Ipv6(host)) return fail("bad host " + Quoted(host) + ": not an IPv6 address");
        const std::string_view after = rest.substr(close + 1);
        // "[::1]" leaves hasPort false and is reported as having no port, while "[::1]:" has an
        // empty port text and is reported as a bad port.
        if (!after.empty()) {
            if (after.front() != ':')
                return fail("bad host in " + Quoted(text) + ": \"]\" must be followed by :PORT");
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        // Splits at the last colon; if the host part still holds one, as in "::1:502", the text is
        // an IPv6 address without brackets and its port cannot be told for sure.
        const std::size_t colon = rest.rfind(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
            hasPort = true;
            if (host.find(':') != std::string_view::npos)
                return fail("bad host " + Quoted(host) +
                            ": write an IPv6 address in brackets, [::1]:PORT");
        } else {
            host = rest;
        }
        if (host.empty()) return fail("no host in " + Quoted(text) + " (HOST:PORT)");
        if (!HostName(host))
            return fail("bad host " + Quoted(host) +
                        ": a name or address of letters, digits, '-' and '.'");
    }
    if (!hasPort)
        return fail("no port in " + Quoted(text) + ": give HOST:PORT, the port from 1 to 65535");
    long port = 0;
    // The range is checked while the value is still a long; cast to 16 bits first, 65537 would
    // pass as port 1.
    if (!ParseLong(portText, port) || port < 1 || port > 65535)
        return fail("bad port " + Quoted(portText) + " in " + Quoted(text) +
                    ": a number from 1 to 65535");
    url.host = std::string(host);
    url.port = static_cast<std::uint16_t>(port);

    bool sawBaud = false;
    bool sawUnit = false;
    std::size_t pos = 0;
    // pos may equal the size: after "baud=9600&" it does, and the empty item left there is refused
    // as an unknown parameter. After the last item pos is size + 1, which ends the loop. A bare
    // '?' gives an empty query and is accepted.
    while (!query.empty() && pos <= query.size()) {
        const std::size_t amp = query.find('&', pos);
        const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
        const std::string_view item = query.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t eq = item.find('=');
        // Without '=' eq is npos, so the whole item is the key and its value is empty, which the
        // number checks below refuse.
        const std::string_view key = item.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        if (key == "baud") {
            // Refused whatever its value, since this scheme gets its rate from the line settings.
            if (url.scheme == Scheme::Rfc2217)
                return fail("bad parameter \"baud\" in " + Quoted(text) +
                            ": over rfc2217:// the line settings set the far end's rate");
            long rate = 0;
            if (sawBaud) return fail("parameter \"baud\" named twice in " + Quoted(text));
            if (!ParseLong(value, rate) || !KnownRate(rate))
                return fail("bad baud " + Quoted(value) + " in " + Quoted(text) +
                            ": a rate of the line (1200 ... 115200, 230400, 460800, 921600)");
            url.baud = rate;
            sawBaud = true;
        } else if (key == "unit") {
            if (url.scheme != Scheme::ModbusTcp)
                return fail("bad parameter \"unit\" in " + Quoted(text) +
                            ": only a modbus-tcp:// gateway takes a unit id");
            if (sawUnit) return fail("parameter \"unit\" named twice in " + Quoted(text));
            long unit = 0;
            // No check for a negative number is needed, because ParseLong takes digits alone; 0 is
            // a valid unit.
            if (!ParseLong(value, unit) || unit > 255)
                return fail("bad unit " + Quoted(value) + " in " + Quoted(text) +
                            ": a number from 0 to 255");
            url.unit = static_cast<int>(unit);
            sawUnit = true;
        } else {
            return fail("unknown parameter " + Quoted(key) + " in " + Quoted(text) +
                        (url.scheme == Scheme::ModbusTcp ? " (baud=N, unit=N)"
                         : url.scheme == Scheme::Tcp     ? " (baud=N)"
                                                         : " (none are taken)"));
        }
    }
    return url;
}

std::string ToString(const NetUrl& url) {
    std::string out = std::string(SchemeName(url.scheme)) + "://";
    if (url.host.find(':') != std::string::npos) {
        out += "[" + url.host + "]";
    } else {
        out += url.host;
    }
    out += ":" + std::to_string(url.port);
    char sep = '?';
    if (url.baud > 0) {
        // The std::string matters: a char added to a plain literal would move the pointer instead
        // of joining text.
        out += sep + std::string("baud=") + std::to_string(url.baud);
        sep = '&';
    }
    // Tested from 0 up, unlike the rate, because unit 0 can be given in a URL and must not get
    // lost.
    if (url.unit >= 0) out += sep + std::string("unit=") + std::to_string(url.unit);
    return out;
}

}  // namespace kv52::net
