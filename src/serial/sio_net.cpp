// What every network line shares: the connection and the server that turns us away, the
// buffers, the round trip learnt from the answers, the fixed rate a URL names and the calls of
// the serial library. Each kind's own part has a file: sio_net_tcp.cpp, sio_net_rfc2217.cpp,
// sio_net_modbus_tcp.cpp.
#include "serial/sio_net.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "serial/sio_system.h"
#include "wire/line.h"

namespace kv52 {

namespace {

namespace tn = net::telnet;

constexpr std::size_t kMaxBuffered = 64 * 1024;      // data nobody reads is dropped beyond this
constexpr std::chrono::milliseconds kWaitSlice{10};  // whileWaiting runs at least this often

}  // namespace

std::optional<NetLineInfo> NetLineOf(const ISerialLib& lib, int port) {
    const auto* lines = dynamic_cast<const INetLines*>(&lib);
    if (!lines) return std::nullopt;
    return lines->netLine(port);
}

NetLineInfo NetLineOfUrl(const net::NetUrl& url) {
    NetLineInfo info;
    info.url = url;
    info.canSetRate = url.scheme == net::Scheme::Rfc2217;
    info.canBroadcast = url.scheme != net::Scheme::ModbusTcp;
    info.fixedRate = url.baud;
    // A gateway waits about a second for the module before it answers 0x0B itself.
    info.minTimeoutMs = url.scheme == net::Scheme::ModbusTcp ? 1500 : 0;
    return info;
}

std::uint32_t NetAllowanceMs(const NetLineInfo& info) {
    return static_cast<std::uint32_t>(std::ceil(2 * info.roundTripMs)) + 50;
}

std::uint32_t NetTimeoutMs(std::uint32_t baseMs, const NetLineInfo& info) {
    return std::max(baseMs + NetAllowanceMs(info), info.minTimeoutMs);
}

NetSerialLib::NetSerialLib(PortTable table, Options options)
    : m_table(std::move(table)),
      m_options(options),
      m_clock(m_options.clock ? *m_options.clock : m_steady) {}

NetSerialLib::~NetSerialLib() {
    while (!m_ports.empty()) sio_close(m_ports.begin()->first);
}

std::optional<NetLineInfo> NetSerialLib::netLine(int port) const {
    const auto path = m_table.path(port);
    if (!path || !net::LooksLikeUrl(*path)) return std::nullopt;
    const auto url = net::ParseNetUrl(*path);
    NetLineInfo info = NetLineOfUrl(url ? *url : net::NetUrl{});
    if (const auto it = m_ports.find(port); it != m_ports.end())
        info.roundTripMs = it->second.roundTripMs;
    if (const auto it = m_errors.find(port); it != m_errors.end()) info.lastError = it->second;
    return info;
}

NetSerialLib::Port* NetSerialLib::openPort(int port) {
    const auto it = m_ports.find(port);
    return it == m_ports.end() ? nullptr : &it->second;
}

int NetSerialLib::fail(int port, Port& p, int code, std::string words) {
    m_errors[port] = net::ToString(p.url) + ": " + std::move(words);
    if (code == SIO_IOERROR) {
        // A server that says why and resets at once may leave its words queued behind the
        // error a send just took.
        std::uint8_t buf[256];
        std::string ignored;
        for (int n;
             p.last.size() < 512 && (n = net::Receive(p.socket, buf, sizeof buf, &ignored)) > 0;)
            p.last.insert(p.last.end(), buf, buf + n);
        net::CloseSocket(p.socket);
        p.socket = net::kNoSocket;
        p.gone = true;
    }
    return code;
}

int NetSerialLib::sio_open(int port) {
    m_errors.erase(port);
    const auto path = m_table.path(port);
    if (!path) return SIO_BADPORT;
    if (openPort(port) || m_opening.count(port)) return SIO_BUSY;
    // While it connects, whileWaiting may call in again: the port being opened is busy to those
    // calls, and it enters the table of open ports only once it is open.
    m_opening.insert(port);
    struct Opened {
        std::set<int>& opening;
        int port;
        ~Opened() { opening.erase(port); }
    } opened{m_opening, port};
    std::string why;
    const auto url = net::ParseNetUrl(*path, &why);
    if (!url) {
        m_errors[port] = why;
        return SIO_BADPARM;
    }
    const net::Connected c =
        net::Connect(url->host, url->port, m_options.connectTimeoutMs, m_options.whileWaiting);
    Port p;
    p.url = *url;
    p.socket = c.socket;
    p.roundTripMs = c.connectMs;
    if (url->baud > 0) p.rate = url->baud;

    // Stale bytes go, and a server that turns a second client away (with a line of text, as
    // ser2net does) is a busy port.
    auto closeWith = [&](int code, std::string words) {
        m_errors[port] = net::ToString(*url) + ": " + std::move(words);
        net::CloseSocket(p.socket);
        return code;
    };
    auto refusal = [&](const std::vector<std::uint8_t>& text) {
        std::string words;
        for (const std::uint8_t b : text)
            if (b >= 0x20 && b < 0x7F && words.size() < 120) words += static_cast<char>(b);
        while (!words.empty() && words.back() == ' ') words.pop_back();
        if (words.empty())
            return closeWith(SIO_OPENFAIL, "the server closed the connection at once");
        return closeWith(SIO_BUSY, "the server turned us away (\"" + words +
                                       "\"): another client holds the line");
    };
    // The connection ended while opening: the server's words, with what was still queued.
    auto ended = [&] {
        std::vector<tn::Command> commands;
        p.telnet.feed(p.last.data(), p.last.size(), p.in, commands);
        return refusal(p.in);
    };
    if (c.result != SIO_OK && c.resetAtOnce) {
        // Taken and reset at once: what the server said first tells why, if it came.
        std::vector<std::uint8_t> text(c.said.begin(), c.said.end());
        if (url->scheme == net::Scheme::Rfc2217) {
            std::vector<std::uint8_t> data;
            std::vector<tn::Command> commands;
            tn::Decoder().feed(text.data(), text.size(), data, commands);
            text = std::move(data);
        }
        if (text.empty())
            return closeWith(SIO_OPENFAIL,
                             "the server reset the connection at once (does another client hold "
                             "the line?)");
        return refusal(text);
    }
    if (c.result != SIO_OK) {
        m_errors[port] = net::ToString(*url) + ": " + c.detail;
        return c.result;
    }
    if (url->scheme == net::Scheme::Rfc2217) {
        const int r = negotiate(port, p);
        if (r != SIO_OK) {
            if (p.gone) return ended();
            m_errors[port] = net::ToString(*url) + ": " + m_errors[port];
            net::CloseSocket(p.socket);
            return r;
        }
    }
    // Data right behind the connect (over rfc2217, behind the telnet agreement) is read and
    // dropped: stale bytes (a module's late answer to the client before) and the words of a
    // server that lets a second client in only to say its port is busy and hangs up (ser2net
    // agrees to the telnet options even then). For two round trips (at least 10 ms), and for
    // staleMs once anything came; words that come later still end the first request.
    const bool telnet = url->scheme == net::Scheme::Rfc2217;
    std::vector<std::uint8_t> seen;
    const auto readOnce = [&]() -> int {  // < 0: the connection ended; > 0: bytes came
        if (telnet) return pump(port, p) != SIO_OK ? -1 : static_cast<int>(p.in.size());
        std::uint8_t buf[512];
        std::string words;
        const int n = net::Receive(p.socket, buf, sizeof buf, &words);
        if (n > 0 && seen.size() < 512) seen.insert(seen.end(), buf, buf + n);
        return n;
    };
    const auto t0 = Clock::now();
    const auto settle =
        std::chrono::milliseconds(std::max(10, static_cast<int>(std::ceil(2 * p.roundTripMs))));
    auto quietFor = settle;
    while (Clock::now() - t0 < quietFor) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(quietFor - (Clock::now() - t0));
        if (!waitReadable(p, static_cast<int>(left.count()) + 1)) continue;
        const int n = readOnce();
        if (n < 0) return telnet ? ended() : refusal(seen);
        if (n > 0) quietFor = std::max(settle, std::chrono::milliseconds(m_options.staleMs));
    }
    p.in.clear();
    p.raw.clear();
    m_ports.emplace(port, std::move(p));
    return SIO_OK;
}

bool NetSerialLib::waitReadable(const Port& p, int ms) const {
    if (!m_options.whileWaiting) return net::WaitReadable(p.socket, ms);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (net::WaitReadable(p.socket,
                              static_cast<int>(std::clamp<long long>(left, 0, kWaitSlice.count()))))
            return true;
        if (left <= kWaitSlice.count()) return false;
        m_options.whileWaiting();
    }
}

int NetSerialLib::sendRaw(int port, Port& p, const std::vector<std::uint8_t>& bytes) {
    std::string words;
    const int n =
        net::Send(p.socket, bytes.data(), static_cast<int>(bytes.size()), p.writeTimeoutMs, &words);
    if (n == SIO_IOERROR) return fail(port, p, SIO_IOERROR, words);
    if (n < static_cast<int>(bytes.size()))
        return fail(port, p, SIO_WRITETIMEOUT, "the connection takes no more data");
    return SIO_OK;
}

LineSettings NetSerialLib::wireLine(const Port& p) {
    LineSettings line;
    line.baud = p.rate;
    const int parity = p.mode & MODE_PARITY;
    line.parity = parity == P_NONE ? Parity::None : parity == P_EVEN ? Parity::Even : Parity::Odd;
    line.stopBits = (p.mode & MODE_STOP_BITS) ? 2 : 1;
    return line;
}

void NetSerialLib::noteAnswer(Port& p, FineTick sent, std::size_t requestBytes,
                              std::size_t replyBytes) {
    const double took = MsBetween(sent, m_clock.GetFineTick());
    // The far end's part: the request crossing its wire, the module's turnaround (the frame
    // gap) and the reply's bytes that must cross before we see any.
    const LineSettings line = wireLine(p);
    const double farEndMs =
        WireMs(requestBytes, line) + FrameGapMs(line) + WireMs(replyBytes, line);
    const double sample = std::max(0.0, took - farEndMs);
    // An upper estimate: a longer trip counts at once, a shorter one wears it down slowly (a
    // late answer to a request given up on can look short).
    if (sample >= p.roundTripMs)
        p.roundTripMs = sample;
    else
        p.roundTripMs -= (p.roundTripMs - sample) / 16;
}

void NetSerialLib::firstByteCame(Port& p) {
    if (p.awaitingFirstByte)
        noteAnswer(p, *std::exchange(p.awaitingFirstByte, std::nullopt), p.lastWriteBytes, 1);
}

int NetSerialLib::pump(int port, Port& p) {
    if (p.gone) return SIO_IOERROR;
    std::uint8_t buf[4096];
    while (true) {
        std::string words;
        const int n = net::Receive(p.socket, buf, sizeof buf, &words);
        if (n == 0) return SIO_OK;
        if (n < 0) return fail(port, p, SIO_IOERROR, words);
        const auto bytes = static_cast<std::size_t>(n);
        switch (p.url.scheme) {
            case net::Scheme::Tcp:
                takeTcp(p, buf, bytes);
                break;
            case net::Scheme::Rfc2217:
                takeTelnet(p, buf, bytes);
                break;
            case net::Scheme::ModbusTcp:
                if (const int r = takeMbap(port, p, buf, bytes); r != SIO_OK) return r;
                break;
        }
        if (p.in.size() > kMaxBuffered)
            p.in.erase(p.in.begin(), p.in.end() - static_cast<long>(kMaxBuffered));
    }
}

int NetSerialLib::sio_close(int port) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    net::CloseSocket(p->socket);
    m_ports.erase(port);
    return SIO_OK;
}

int NetSerialLib::sio_ioctl(int port, int baud, int mode) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    const long rate = BaudCodeToRate(baud);
    if (rate <= 0 || !ModeKnown(mode)) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    if (p->url.scheme == net::Scheme::Rfc2217) return setRemoteLine(port, *p, rate, mode);
    // The far end runs at its own rate. Named in the URL, no other rate is taken (so a search
    // of rates never reports one the line does not run at); else ours sets the time-outs.
    if (p->url.baud > 0 && rate != p->url.baud) {
        m_errors[port] = net::ToString(p->url) + ": the line runs at " +
                         std::to_string(p->url.baud) + " bit/s, set at the server; " +
                         std::to_string(rate) + " bit/s cannot be used over it";
        return SIO_FAIL;
    }
    p->rate = rate;
    p->mode = mode;
    return SIO_OK;
}

int NetSerialLib::sio_flowctrl(int port, int mode) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (mode & ~(F_HW | F_SW)) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    if (mode == 0) return SIO_OK;  // the line runs without flow control
    m_errors[port] = net::ToString(p->url) + ": a network line runs without flow control";
    return SIO_FAIL;
}

// Modem lines are never required: many servers cannot set them (ser2net on a pty never
// acknowledges DTR), and the module's line does not use them.
int NetSerialLib::sio_DTR(int port, int mode) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (mode != 0 && mode != 1) return SIO_BADPARM;
    return p->gone ? SIO_IOERROR : SIO_OK;
}

int NetSerialLib::sio_RTS(int port, int mode) {
    return sio_DTR(port, mode);
}

long NetSerialLib::sio_getbaud(int port) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (p->gone) return SIO_IOERROR;
    return p->rate;
}

int NetSerialLib::sio_read(int port, std::uint8_t* buf, int len) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (len < 0 || (len > 0 && !buf)) return SIO_BADPARM;
    if (len == 0) return p->gone ? SIO_IOERROR : 0;
    const int r = p->gone ? SIO_IOERROR : pump(port, *p);
    if (p->in.empty()) return r == SIO_OK ? 0 : r;
    const int n = std::min<int>(len, static_cast<int>(p->in.size()));
    std::copy_n(p->in.begin(), n, buf);
    p->in.erase(p->in.begin(), p->in.begin() + n);
    return n;
}

int NetSerialLib::sio_write(int port, const std::uint8_t* buf, int len) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (len < 0 || (len > 0 && !buf)) return SIO_BADPARM;
    if (p->gone) return SIO_IOERROR;
    if (len == 0) return 0;
    std::vector<std::uint8_t> out;
    switch (p->url.scheme) {
        case net::Scheme::Tcp:
            out.assign(buf, buf + len);
            break;
        case net::Scheme::Rfc2217:
            out = tn::Escape(buf, static_cast<std::size_t>(len));
            break;
        case net::Scheme::ModbusTcp:
            out = mbapRequest(port, *p, buf, static_cast<std::size_t>(len));
            if (out.empty()) return SIO_BADPARM;
            break;
    }
    if (const int r = sendRaw(port, *p, out); r != SIO_OK) return r;
    p->lastWrite = m_clock.GetFineTick();
    p->lastWriteBytes = static_cast<std::size_t>(len);
    if (p->pending) {
        p->sentAt[p->pending->transaction] = {p->lastWrite, p->lastWriteBytes};
        // The oldest transactions are forgotten (a fresh id after a wrap takes its place).
        while (p->sentAt.size() > 16) p->sentAt.erase(p->sentAt.begin());
    } else {
        p->awaitingFirstByte = p->lastWrite;
    }
    return len;
}

int NetSerialLib::sio_GetWriteTimeouts(int port, std::int32_t& timeoutMs) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    timeoutMs = p->writeTimeoutMs;
    return SIO_OK;
}

int NetSerialLib::sio_SetWriteTimeouts(int port, std::int32_t timeoutMs) {
    Port* p = openPort(port);
    if (!p) return SIO_BADPORT;
    if (timeoutMs < 0) return SIO_BADPARM;
    p->writeTimeoutMs = timeoutMs;
    return SIO_OK;
}

// --- the dispatching library ---

DispatchSerialLib::DispatchSerialLib(PortTable table, std::unique_ptr<ISerialLib> local,
                                     NetSerialLib::Options options)
    : m_table(table),
      m_local(std::move(local)),
      m_net(std::make_unique<NetSerialLib>(table, std::move(options))) {}

ISerialLib& DispatchSerialLib::pick(int port) const {
    const auto path = m_table.path(port);
    if (path && net::LooksLikeUrl(*path)) return *m_net;
    return *m_local;
}

std::optional<NetLineInfo> DispatchSerialLib::netLine(int port) const {
    return m_net->netLine(port);
}

std::unique_ptr<ISerialLib> MakeSystemSerialLib(PortTable table,
                                                std::function<void()> whileWaiting) {
    auto local = MakeLocalSerialLib(table);
    NetSerialLib::Options options;
    options.whileWaiting = std::move(whileWaiting);
    return std::make_unique<DispatchSerialLib>(std::move(table), std::move(local), options);
}

}  // namespace kv52
