// The serial library over network lines: ports whose table entry is a URL. tcp:// passes the
// RTU bytes as they are; rfc2217:// speaks telnet with the COM-port option, setting the far
// end's line when the port opens and whenever it changes; modbus-tcp:// turns each RTU frame
// into a Modbus TCP request and each matching reply back into an RTU frame, so the engine and
// the monitor above see RTU frames on every kind of line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/seams.h"
#include "platform/steady_clock.h"
#include "serial/net_socket.h"
#include "serial/net_url.h"
#include "serial/port_table.h"
#include "serial/sio.h"
#include "serial/sio_net_telnet.h"
#include "wire/line_settings.h"

namespace kv52 {

// What a line can do and how far away it is, for the engine's time-outs and the bus commands.
struct NetLineInfo {
    net::NetUrl url;
    bool canSetRate = false;         // the far end's rate follows sio_ioctl (rfc2217)
    bool canBroadcast = true;        // station 0 reaches the modules (not through a gateway)
    long fixedRate = 0;              // the rate the URL names (tcp, modbus-tcp); 0 when unknown
    double roundTripMs = 0;          // measured when the connection opened, updated by replies
    std::uint32_t minTimeoutMs = 0;  // no reply wait shorter than this (a gateway's own wait)
    std::string lastError;           // words for the last failure on the port
};

// Programs ask the library for a port's network facts through this; nullopt for a local port.
class INetLines {
  public:
    virtual ~INetLines() = default;
    virtual std::optional<NetLineInfo> netLine(int port) const = 0;
};
std::optional<NetLineInfo> NetLineOf(const ISerialLib& lib, int port);
// What a line of this URL can do, before it is opened.
NetLineInfo NetLineOfUrl(const net::NetUrl& url);

// The reply wait a network line needs beyond the wire and the module: two round trips and the
// scheduling of the machines between.
std::uint32_t NetAllowanceMs(const NetLineInfo& info);
// A reply wait of `baseMs` on a local line, over the network line `info` (at its latest round
// trip): the allowance on top, never less than the line's own minimum (a gateway's wait).
std::uint32_t NetTimeoutMs(std::uint32_t baseMs, const NetLineInfo& info);

class NetSerialLib final : public ISerialLib, public INetLines {
  public:
    struct Options {
        int connectTimeoutMs = 3000;
        int negotiateTimeoutMs = 2000;  // for the server's answers to the COM-port option
        int staleMs = 50;  // once stale bytes came at open, they are read and dropped this long
        // Called again and again while a call waits on the network (the connect, the server's
        // answers, a frame leaving the far end's wire), at most 10 ms apart: a window keeps
        // drawing and its timers run while its own thread waits.
        std::function<void()> whileWaiting;
        // The clock the answers are timed by, for the round trip (a test's virtual clock);
        // the monotonic clock when null.
        ITickCounter* clock = nullptr;
    };
    explicit NetSerialLib(PortTable table) : NetSerialLib(std::move(table), Options{}) {}
    NetSerialLib(PortTable table, Options options);
    ~NetSerialLib() override;

    std::optional<NetLineInfo> netLine(int port) const override;

    int sio_open(int port) override;
    int sio_close(int port) override;
    int sio_ioctl(int port, int baud, int mode) override;
    int sio_flowctrl(int port, int mode) override;
    int sio_DTR(int port, int mode) override;
    int sio_RTS(int port, int mode) override;
    long sio_getbaud(int port) override;
    int sio_read(int port, std::uint8_t* buf, int len) override;
    int sio_write(int port, const std::uint8_t* buf, int len) override;
    int sio_GetWriteTimeouts(int port, std::int32_t& timeoutMs) override;
    int sio_SetWriteTimeouts(int port, std::int32_t timeoutMs) override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        std::uint16_t transaction = 0;
        std::uint8_t unit = 0;
        std::uint8_t station = 0;
    };
    struct Port {
        net::NetUrl url;
        net::Socket socket = net::kNoSocket;
        bool gone = false;
        long rate = 9600;
        int mode = BIT_8;
        std::int32_t writeTimeoutMs = 1000;
        double roundTripMs = 0;
        std::vector<std::uint8_t> in;    // data ready for sio_read
        std::vector<std::uint8_t> raw;   // modbus-tcp: received, not yet framed
        std::vector<std::uint8_t> last;  // what was still queued when the connection ended
        net::telnet::Decoder telnet;
        std::vector<net::telnet::Command> commands;  // rfc2217: answers not yet used
        std::map<std::uint8_t, bool> sentVerb;       // rfc2217: options we answered
        std::uint16_t nextTransaction = 1;
        std::optional<Pending> pending;
        FineTick lastWrite{};
        std::size_t lastWriteBytes = 0;
        // Since the last request left us and until the first byte of an answer came back.
        std::optional<FineTick> awaitingFirstByte;
        // modbus-tcp: when each recent transaction left us and its RTU length, so a late
        // answer (to a request given up on) still tells the round trip.
        std::map<std::uint16_t, std::pair<FineTick, std::size_t>> sentAt;
    };

    Port* openPort(int port);
    int fail(int port, Port& p, int code, std::string words);
    // Reads what the socket holds into the port's buffers, each kind its own way; SIO_OK or
    // the error.
    int pump(int port, Port& p);
    int sendRaw(int port, Port& p, const std::vector<std::uint8_t>& bytes);
    // An answer to a request of `requestBytes` sent at `sent` began to come back (over
    // modbus-tcp: came whole, `replyBytes` long): the round trip is learnt from it.
    void noteAnswer(Port& p, FineTick sent, std::size_t requestBytes, std::size_t replyBytes);
    // The first byte of an answer to the last request came (tcp, rfc2217): the round trip.
    void firstByteCame(Port& p);
    // The line model's settings of the port's rate and mode (the module's lines have 8 data
    // bits; mark and space parity send a parity bit as odd and even do).
    static LineSettings wireLine(const Port& p);
    // net::WaitReadable, or in slices with whileWaiting between them: only for a port being
    // opened (not yet in m_ports, so nothing whileWaiting runs can close it under us).
    bool waitReadable(const Port& p, int ms) const;

    // tcp:// (sio_net_tcp.cpp): what came is the far end's data as it is.
    void takeTcp(Port& p, const std::uint8_t* buf, std::size_t n);

    // rfc2217:// (sio_net_rfc2217.cpp): data and telnet commands taken apart; the server's
    // option negotiations answered; the far end's line set and each setting checked.
    void takeTelnet(Port& p, const std::uint8_t* buf, std::size_t n);
    void answerNegotiations(Port& p);
    int negotiate(int port, Port& p);
    int setRemoteLine(int port, Port& p, long rate, int mode);
    // Waits for the server's answer to `command`; its value, or nullopt. With `at`, where in
    // the port's data the answer came.
    std::optional<std::vector<std::uint8_t>> awaitAnswer(int port, Port& p, std::uint8_t command,
                                                         std::size_t* at = nullptr);

    // modbus-tcp:// (sio_net_modbus_tcp.cpp): MBAP frames taken off the stream, the answer
    // to the request under way turned into an RTU frame; an RTU frame turned into a request
    // (empty, with the words in the port's error, when it is no whole frame).
    int takeMbap(int port, Port& p, const std::uint8_t* buf, std::size_t n);
    std::vector<std::uint8_t> mbapRequest(int port, Port& p, const std::uint8_t* rtu,
                                          std::size_t n);

    PortTable m_table;
    Options m_options;
    SteadyTickCounter m_steady;
    ITickCounter& m_clock;
    std::map<int, Port> m_ports;
    std::set<int> m_opening;  // ports in sio_open (see Options::whileWaiting)
    std::map<int, std::string> m_errors;
};

// The library programs use: each port goes to the backend its table entry names, a URL to the
// network lines, a device path to the system's serial library.
class DispatchSerialLib final : public ISerialLib, public INetLines {
  public:
    DispatchSerialLib(PortTable table, std::unique_ptr<ISerialLib> local,
                      NetSerialLib::Options options = {});

    std::optional<NetLineInfo> netLine(int port) const override;

    int sio_open(int port) override { return pick(port).sio_open(port); }
    int sio_close(int port) override { return pick(port).sio_close(port); }
    int sio_ioctl(int port, int baud, int mode) override {
        return pick(port).sio_ioctl(port, baud, mode);
    }
    int sio_flowctrl(int port, int mode) override { return pick(port).sio_flowctrl(port, mode); }
    int sio_DTR(int port, int mode) override { return pick(port).sio_DTR(port, mode); }
    int sio_RTS(int port, int mode) override { return pick(port).sio_RTS(port, mode); }
    long sio_getbaud(int port) override { return pick(port).sio_getbaud(port); }
    int sio_read(int port, std::uint8_t* buf, int len) override {
        return pick(port).sio_read(port, buf, len);
    }
    int sio_write(int port, const std::uint8_t* buf, int len) override {
        return pick(port).sio_write(port, buf, len);
    }
    int sio_GetWriteTimeouts(int port, std::int32_t& timeoutMs) override {
        return pick(port).sio_GetWriteTimeouts(port, timeoutMs);
    }
    int sio_SetWriteTimeouts(int port, std::int32_t timeoutMs) override {
        return pick(port).sio_SetWriteTimeouts(port, timeoutMs);
    }

  private:
    ISerialLib& pick(int port) const;

    PortTable m_table;
    std::unique_ptr<ISerialLib> m_local;
    std::unique_ptr<NetSerialLib> m_net;
};

}  // namespace kv52
