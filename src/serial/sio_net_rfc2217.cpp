// The RFC 2217 line: telnet with the COM-port option. The options are agreed when the port
// opens, the far end's rate, data bits, parity, stop bits and flow control are set (and each
// answer checked) whenever the line changes, and the data passes with every 0xFF doubled.
#include <algorithm>
#include <chrono>
#include <thread>

#include "serial/sio_net.h"
#include "wire/line.h"

namespace kv52 {

namespace {

namespace tn = net::telnet;

// Commands beyond this count are dropped, so p.commands stays bounded when nobody collects them.
constexpr std::size_t kMaxCommands = 64;

// Big-endian, as the COM-port option sends its rate: 9600 is 0x2580 and becomes 0, 0, 0x25, 0x80.
std::vector<std::uint8_t> Be32(long v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
}

// Maps the mode's parity bits to the numbers of the COM-port option, which ParityWord turns back
// into text. A mode without one of the four named parities gives 1, none.
std::uint8_t ParityValue(int mode) {
    switch (mode & MODE_PARITY) {
        case P_ODD:
            return 2;
        case P_EVEN:
            return 3;
        case P_MARK:
            return 4;
        case P_SPACE:
            return 5;
        default:
            return 1;
    }
}

// The value may come straight from the server's answer, so it is checked against the table before
// it is used as an index.
const char* ParityWord(std::uint8_t v) {
    static const char* const kWords[] = {"?", "none", "odd", "even", "mark", "space"};
    return v <= 5 ? kWords[v] : "?";
}

const char* StopWord(std::uint8_t v) {
    return v == 1 ? "1" : v == 2 ? "2" : v == 3 ? "1.5" : "?";
}

}  // namespace

void NetSerialLib::takeTelnet(Port& p, const std::uint8_t* buf, std::size_t n) {
    std::vector<tn::Command> got;
    // A read may hold nothing but telnet commands. Comparing the sizes keeps such a read from
    // counting as the first byte of an answer.
    const std::size_t before = p.in.size();
    p.telnet.feed(buf, n, p.in, got);
    if (p.in.size() > before) firstByteCame(p);
    for (auto& c : got) {
        // Line- and modem-state notifications carry nothing the link uses.
        if (c.verb == tn::SB && (c.option != tn::kComPort || c.sub.empty() ||
                                 c.sub[0] == tn::kServerOffset + tn::kNotifyLineState ||
                                 c.sub[0] == tn::kServerOffset + tn::kNotifyModemState))
            continue;
        if (p.commands.size() < kMaxCommands) p.commands.push_back(std::move(c));
    }
    // This must run before the erase below: offers of options we do not use are declined from this
    // same list, and would otherwise go without an answer.
    answerNegotiations(p);
    p.commands.erase(std::remove_if(p.commands.begin(), p.commands.end(),
                                    [](const tn::Command& c) {
                                        return c.verb != tn::SB && c.option != tn::kComPort &&
                                               c.option != tn::kBinary;
                                    }),
                     p.commands.end());
}

void NetSerialLib::answerNegotiations(Port& p) {
    // The options we agree to both ways; anything else the server offers or asks is declined
    // once, so no negotiation loops.
    auto ours = [](std::uint8_t o) { return o == tn::kBinary || o == tn::kComPort; };
    // The two lists differ because each direction is agreed separately: the COM-port option is
    // ours to perform, while the server may suppress go-ahead on its side.
    auto theirs = [](std::uint8_t o) { return o == tn::kBinary || o == tn::kSuppressGoAhead; };
    std::vector<std::uint8_t> reply;
    for (const auto& c : p.commands) {
        if (c.verb == tn::SB) continue;
        std::uint8_t answer = 0;
        if (c.verb == tn::WILL) answer = theirs(c.option) ? tn::DO : tn::DONT;
        if (c.verb == tn::DO) answer = ours(c.option) ? tn::WILL : tn::WONT;
        if (answer == 0) continue;  // WONT / DONT need no answer
        const std::uint8_t key = static_cast<std::uint8_t>(c.option);
        const std::uint8_t mark = answer == tn::DO || answer == tn::DONT ? 1 : 2;
        // One slot for each option and direction: DO and DONT share mark 1, WILL and WONT share
        // mark 2. For COM-port (0x2C) WILL gives 0x2C ^ 0x80 = 0xAC. Commands left in the list by
        // an earlier read are scanned again, and the slot keeps them from being answered twice.
        auto& sent = p.sentVerb[static_cast<std::uint8_t>(key ^ (mark << 6))];
        if (sent) continue;
        sent = true;
        const auto bytes = tn::Negotiate(answer, c.option);
        reply.insert(reply.end(), bytes.begin(), bytes.end());
    }
    if (!reply.empty())
        net::Send(p.socket, reply.data(), static_cast<int>(reply.size()), 200, nullptr);
}

// Sends our three offers in one write, then goes through p.commands after each pump until the
// server has agreed to the COM-port option and to binary in both directions. A refusal or the
// time-out fails the open.
int NetSerialLib::negotiate(int port, Port& p) {
    const auto t0 = Clock::now();
    std::vector<std::uint8_t> hello;
    for (const auto& n : {tn::Negotiate(tn::WILL, tn::kBinary), tn::Negotiate(tn::DO, tn::kBinary),
                          tn::Negotiate(tn::WILL, tn::kComPort)})
        hello.insert(hello.end(), n.begin(), n.end());
    // Marked as sent by hand, since these offers do not pass through answerNegotiations. Without
    // the marks the server's agreeing DO or WILL would be answered with the same verb once more.
    p.sentVerb[tn::kBinary ^ (2 << 6)] = true;   // WILL BINARY
    p.sentVerb[tn::kBinary ^ (1 << 6)] = true;   // DO BINARY
    p.sentVerb[tn::kComPort ^ (2 << 6)] = true;  // WILL COM-PORT
    if (const int r = sendRaw(port, p, hello); r != SIO_OK) return r;

    bool comPort = false, binaryIn = false, binaryOut = false;
    const auto deadline = t0 + std::chrono::milliseconds(m_options.negotiateTimeoutMs);
    while (!(comPort && binaryIn && binaryOut)) {
        for (const auto& c : p.commands) {
            if (c.option == tn::kComPort && c.verb == tn::DO) comPort = true;
            if (c.option == tn::kComPort && c.verb == tn::DONT) {
                m_errors[port] =
                    "the server refuses the COM-port option (RFC 2217): is it a "
                    "telnet(rfc2217) port? tcp:// reaches a transparent one";
                return SIO_OPENFAIL;
            }
            // WILL covers the bytes from the server and DO the bytes to it. Both are needed, as
            // frames pass in both directions.
            if (c.option == tn::kBinary && c.verb == tn::WILL) binaryIn = true;
            if (c.option == tn::kBinary && c.verb == tn::DO) binaryOut = true;
            if (c.option == tn::kBinary && (c.verb == tn::WONT || c.verb == tn::DONT)) {
                m_errors[port] =
                    "the server refuses binary mode, so frames would not pass "
                    "unchanged";
                return SIO_OPENFAIL;
            }
        }
        // The verbs seen so far now live in the three flags, so they can go. Subnegotiations stay
        // for awaitAnswer().
        p.commands.erase(std::remove_if(p.commands.begin(), p.commands.end(),
                                        [](const tn::Command& c) { return c.verb != tn::SB; }),
                         p.commands.end());
        // Tested again before waiting, because the last agreement may just have been read and the
        // server need not send anything more.
        if (comPort && binaryIn && binaryOut) break;
        // The deadline is fixed and each wait gets only what is left of it, so a server that keeps
        // sending unrelated bytes cannot stretch the negotiation.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            m_errors[port] = comPort ? "the server does not agree to binary mode"
                                     : "the server does not answer the COM-port option (RFC "
                                       "2217) within " +
                                           std::to_string(m_options.negotiateTimeoutMs) + " ms";
            return SIO_OPENFAIL;
        }
        waitReadable(p, static_cast<int>(left));
        if (pump(port, p) != SIO_OK) return SIO_IOERROR;
    }
    // The time the whole agreement took serves as an estimate of the round trip. It can only raise
    // the value, and setRemoteLine() adds half of it to its wait.
    p.roundTripMs = std::max(p.roundTripMs,
                             std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return SIO_OK;
}

// Waits for the server's answer to one COM-port command and returns its value without the command
// byte. Answers to other commands stay in p.commands, so they may arrive in another order than
// they are asked for. An empty result means time-out or a failed pump; callers look at p.gone to
// tell a lost connection.
std::optional<std::vector<std::uint8_t>> NetSerialLib::awaitAnswer(int port, Port& p,
                                                                   std::uint8_t command,
                                                                   std::size_t* at) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_options.negotiateTimeoutMs);
    // The answer to kSetBaudRate, 1, is for example looked for as 101.
    const std::uint8_t answer = static_cast<std::uint8_t>(command + tn::kServerOffset);
    while (true) {
        for (auto it = p.commands.begin(); it != p.commands.end(); ++it) {
            if (it->verb == tn::SB && it->option == tn::kComPort && !it->sub.empty() &&
                it->sub[0] == answer) {
                // The value and the position are copied out first, because the erase invalidates
                // the iterator.
                std::vector<std::uint8_t> value(it->sub.begin() + 1, it->sub.end());
                if (at) *at = it->at;
                p.commands.erase(it);
                return value;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        net::WaitReadable(p.socket, static_cast<int>(left));
        if (pump(port, p) != SIO_OK) return std::nullopt;
    }
}

// Sends the five settings in one write, which costs one round trip instead of five, then checks
// the answers one after another. The new rate and mode are stored only at the very end, so after a
// failure p still holds the old ones even if the server has taken some of the settings.
int NetSerialLib::setRemoteLine(int port, Port& p, long rate, int mode) {
    // A frame still on its way out at the old rate must leave the wire first.
    if (p.lastWriteBytes > 0) {
        // Wire time of the last write, plus half a round trip for the way there, plus 2 ms of
        // margin, less the time already gone by. With 10 ms on the wire, a round trip of 20 ms and
        // 5 ms gone, 10 + 10 + 2 - 5 = 17 ms are left to sleep.
        const double leftMs = WireMs(p.lastWriteBytes, wireLine(p)) + p.roundTripMs / 2 + 2 -
                              MsBetween(p.lastWrite, m_clock.GetFineTick());
        if (leftMs > 0)
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<long long>(leftMs * 1000)));
    }
    // A late answer to an earlier change has the same command byte as the one awaited now and
    // would be taken for it, so old ones are dropped before anything is sent.
    p.commands.erase(std::remove_if(p.commands.begin(), p.commands.end(),
                                    [](const tn::Command& c) { return c.verb == tn::SB; }),
                     p.commands.end());
    // The mode's data-bits field counts up from 5 bits, so a field of 3 gives 8.
    const std::uint8_t dataBits = static_cast<std::uint8_t>(5 + (mode & MODE_DATA_BITS));
    const std::uint8_t parity = ParityValue(mode);
    const std::uint8_t stop = (mode & MODE_STOP_BITS) ? 2 : 1;
    std::vector<std::uint8_t> out;
    for (const auto& c :
         {tn::ComPort(tn::kSetBaudRate, Be32(rate)), tn::ComPort(tn::kSetDataSize, {dataBits}),
          tn::ComPort(tn::kSetParity, {parity}), tn::ComPort(tn::kSetStopSize, {stop}),
          tn::ComPort(tn::kSetControl, {1})})
        out.insert(out.end(), c.begin(), c.end());
    if (const int r = sendRaw(port, p, out); r != SIO_OK) return r;

    // awaitAnswer() does not say why it came back empty. If the connection is gone, the error text
    // is left as it is; otherwise the setting that went unanswered is named.
    auto missing = [&](const char* what) {
        if (p.gone) return SIO_IOERROR;
        m_errors[port] = net::ToString(p.url) + ": the server did not acknowledge the " + what;
        return SIO_FAIL;
    };
    const auto baud = awaitAnswer(port, p, tn::kSetBaudRate);
    if (!baud) return missing("rate");
    if (baud->size() == 4) {
        // Each high byte is widened to 32 bits unsigned before the shift, since a byte of 0x80 or
        // more shifted by 24 would not fit a signed int.
        const long got =
            static_cast<long>(static_cast<std::uint32_t>((*baud)[0]) << 24 |
                              static_cast<std::uint32_t>((*baud)[1]) << 16 |
                              static_cast<std::uint32_t>((*baud)[2]) << 8 | (*baud)[3]);
        if (got != rate) {
            m_errors[port] = net::ToString(p.url) + ": the server cannot set " +
                             std::to_string(rate) + " bit/s (it answered " + std::to_string(got) +
                             ")";
            return SIO_FAIL;
        }
    }
    const auto size = awaitAnswer(port, p, tn::kSetDataSize);
    if (!size) return missing("data bits");
    // The server answers with the value now in force, not with a plain yes or no, so a different
    // value means that it kept or chose another setting.
    if (size->size() == 1 && (*size)[0] != dataBits) {
        m_errors[port] = net::ToString(p.url) + ": the server cannot set " +
                         std::to_string(dataBits) + " data bits (it answered " +
                         std::to_string((*size)[0]) + ")";
        return SIO_FAIL;
    }
    const auto par = awaitAnswer(port, p, tn::kSetParity);
    if (!par) return missing("parity");
    if (par->size() == 1 && (*par)[0] != parity) {
        m_errors[port] = net::ToString(p.url) + ": the server cannot set parity " +
                         ParityWord(parity) + " (it answered " + ParityWord((*par)[0]) + ")";
        return SIO_FAIL;
    }
    const auto st = awaitAnswer(port, p, tn::kSetStopSize);
    if (!st) return missing("stop bits");
    if (st->size() == 1 && (*st)[0] != stop) {
        m_errors[port] = net::ToString(p.url) + ": the server cannot set " + StopWord(stop) +
                         " stop bits (it answered " + StopWord((*st)[0]) + ")";
        return SIO_FAIL;
    }
    const auto control = awaitAnswer(port, p, tn::kSetControl);
    if (!control) return missing("flow control");
    // 1 is the value sent above for no flow control.
    if (control->size() == 1 && (*control)[0] != 1) {
        m_errors[port] = net::ToString(p.url) + ": the server cannot switch flow control off";
        return SIO_FAIL;
    }
    // What the far end held from before the change is no reply to anything of ours.
    // Data from after the purge (behind its answer, maybe in the same read) is kept.
    p.in.clear();
    // The value 3 asks the server to empty both its receive and its transmit buffer.
    if (const int r = sendRaw(port, p, tn::ComPort(tn::kPurgeData, {3})); r != SIO_OK) return r;
    std::size_t purgedAt = 0;
    // A missing answer to the purge is not an error as long as the connection stands; it only
    // means that there is no known point from which the data is new.
    const bool purged = awaitAnswer(port, p, tn::kPurgeData, &purgedAt).has_value();
    if (p.gone) return SIO_IOERROR;
    // purgedAt is the size p.in had when the purge answer ended. With 8 bytes in p.in and purgedAt
    // 5, the first 5 are dropped and the last 3 kept. Without an answer everything goes.
    p.in.erase(
        p.in.begin(),
        p.in.begin() + static_cast<long>(purged ? std::min(purgedAt, p.in.size()) : p.in.size()));
    p.awaitingFirstByte.reset();
    p.rate = rate;
    p.mode = mode;
    return SIO_OK;
}

}  // namespace kv52
