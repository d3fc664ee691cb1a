/*
 * Serves Modbus TCP clients from one thread, which polls the listening socket, a wake-up pipe and
 * the clients. Each complete frame passes through Decide, which may refuse it, then FromPoll,
 * which may answer it from the latest poll; what remains is submitted to the line's owner. The
 * answer returns through a callback that puts a frame into the CompletionQueue and wakes the loop.
 * A client has at most one request with a line, so its answers keep their order. Connections
 * belong to the server's thread until stop has joined it; the routes are shared and guarded by
 * m_unitsMutex.
 */
#include "daemon/modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "daemon/log.h"
#include "module/catalog.h"
#include "module/register_map.h"

namespace kv52::daemon {

namespace {

// Stop reading from a client with this much unanswered input: it is not waiting for replies.
constexpr std::size_t kMaxPending = 4096;

using rtu::Exception;
using rtu::ExceptionPdu;

// Registers a client of the server may never write: the catalog's line settings and commands.
bool TouchesProtected(std::uint16_t start, std::uint16_t count) {
    // Counted in 32 bits so that a range ending at register 65535 stops at 65536 and does not wrap
    // to 0. One protected register is enough to refuse the whole write.
    for (std::uint32_t r = start; r < static_cast<std::uint32_t>(start) + count; ++r)
        if (catalog::IsLineOrCommand(static_cast<std::uint16_t>(r))) return true;
    return false;
}

void NonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string PeerText(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    else if (a.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
        // An IPv6 socket can show an IPv4 client as a mapped address. Its last four bytes are
        // printed as plain IPv4, so the text matches an allow-list entry written that way.
        if (IN6_IS_ADDR_V4MAPPED(&a6))
            inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    }
    return buf;
}

}  // namespace

// Returns either an exception to send back or the payload for the line. It checks the route first,
// then the shape, then the right to write. refused is filled only when a well-formed write is not
// permitted, which is what serve audits.
Decision Decide(const rtu::mbap::Frame& request, std::optional<int> station,
                const WriteCheck& writable, std::string* refused) {
    Decision d;
    const Bytes& pdu = request.pdu;
    const std::uint8_t fc = pdu.empty() ? 0 : pdu[0];
    const auto refuse = [&](Exception e) {
        d.answer = ExceptionPdu(fc, e);
        return d;
    };
    if (!station) return refuse(Exception::PathUnavailable);
    const rtu::RequestShape shape = rtu::CheckRequest(pdu);
    if (shape.refusal) return refuse(*shape.refusal);
    // A write of well-formed shape: every register it touches must be writable.
    if (rtu::IsWriteFunction(fc)) {
        // The protected registers are tested before the callback, so no write permission can open
        // them. An empty reason means allowed; a missing callback means writes are off.
        std::string why = TouchesProtected(shape.start, shape.count)
                              ? "the station, the line settings, the restart and the "
                                "communication reset are changed by commissioning only"
                              : (writable ? writable(shape.start, shape.count) : "writes are off");
        if (!why.empty()) {
            if (refused) *refused = why;
            return refuse(Exception::IllegalFunction);
        }
    }
    // The unit of the TCP request is replaced by the station on the line: for station 5, the PDU
    // 03 00 00 00 02 becomes 05 03 00 00 00 02.
    d.payload.resize(pdu.size() + 1);
    d.payload[0] = static_cast<std::uint8_t>(*station);
    std::copy(pdu.begin(), pdu.end(), d.payload.begin() + 1);
    return d;
}

// nullopt means "ask the line". Only a read with function 0x03 in its full five bytes can be
// answered here, and only if the owner has values that are recent enough.
std::optional<Bytes> FromPoll(const Bytes& pdu, LineOwner* owner, int station, int maxAgeMs) {
    if (!owner || pdu.size() != 5 || pdu[0] != 0x03) return std::nullopt;
    // Joins two bytes, high byte first: 0x01 0x02 is 258. The start register is at byte 1 of the
    // PDU, the count at byte 3.
    const auto word = [&](std::size_t at) {
        return static_cast<std::uint16_t>(pdu[at] << 8 | pdu[at + 1]);
    };
    // A negative age is raised to 0 first; cast directly to unsigned it would become a huge limit
    // and accept values of nearly any age.
    const auto words = owner->readFromPoll(station, word(1), word(3),
                                           static_cast<std::uint64_t>(std::max(0, maxAgeMs)));
    if (!words) return std::nullopt;
    // As the module answers: the function, the byte count, the registers high byte first.
    Bytes out{0x03, static_cast<std::uint8_t>(2 * words->size())};
    for (const std::uint16_t w : *words) {
        out.push_back(static_cast<std::uint8_t>(w >> 8));
        out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    }
    return out;
}

// Takes the station from the front and the two CRC bytes from the end of the serial frame: 05 03
// 02 00 FA plus CRC becomes 03 02 00 FA. An exception from the module passes through the same way,
// with the module's own code. Without a usable frame the client gets a gateway exception.
Bytes AnswerPdu(std::uint8_t function, const rtu::Reply& reply) {
    switch (reply.outcome) {
        case rtu::Outcome::Ok:
        case rtu::Outcome::Exception:
            if (reply.frame.size() >= 4)
                return Bytes(reply.frame.begin() + 1, reply.frame.end() - 2);
            return ExceptionPdu(function, Exception::TargetFailed);
        case rtu::Outcome::NoReply:
        case rtu::Outcome::BadReply:
            return ExceptionPdu(function, Exception::TargetFailed);
        case rtu::Outcome::PortError:
            return ExceptionPdu(function, Exception::PathUnavailable);
    }
    return ExceptionPdu(function, Exception::TargetFailed);
}

// Verdicts from the lines' threads to the server's, with a wake-up through a pipe. Kept alive
// by the callbacks still out on a line after the server has gone.
struct CompletionQueue {
    // Guards all of the queue, including the write to the pipe: once closed is set under it, no
    // callback can write to a descriptor number that has been closed and perhaps reused.
    std::mutex mutex;
    bool closed = false;
    int wake = -1;
    std::vector<std::pair<int, Bytes>> items;  // client, MBAP frame
    void push(int client, Bytes frame) {
        std::lock_guard lock(mutex);
        if (closed) return;
        items.emplace_back(client, std::move(frame));
        const char b = 1;
        // The result does not matter: the pipe is non-blocking, and if it is full, bytes that will
        // wake the loop are already in it.
        [[maybe_unused]] const auto n = ::write(wake, &b, 1);
    }
};

struct ModbusServer::Connection {
    int fd = -1;
    int client = 0;
    std::string peer;
    Bytes in;
    Bytes out;
    bool busy = false;       // a request of this client is with a line
    std::uint32_t last = 0;  // tick of its last request or answer
};

ModbusServer::ModbusServer(ModbusTcpConfig config, std::map<int, Route> units, ITickCounter& ticks,
                           WritePath* writes)
    : m_config(std::move(config)), m_ticks(ticks), m_writes(writes), m_units(std::move(units)) {}

// stop joins the thread, which must happen before the members it uses are destroyed. A second call
// after an explicit stop finds nothing left to do.
ModbusServer::~ModbusServer() {
    stop();
}

// Returns an empty string on success, otherwise the reason.
std::string ModbusServer::start() {
    const ListenAddress& a = m_config.listen;
    sockaddr_storage addr{};
    socklen_t len = 0;
    // Only an IPv6 address contains a colon, so this decides the family.
    const bool v6 = a.host.find(':') != std::string::npos;
    if (v6) {
        auto& s6 = reinterpret_cast<sockaddr_in6&>(addr);
        s6.sin6_family = AF_INET6;
        s6.sin6_port = htons(static_cast<std::uint16_t>(a.port));
        inet_pton(AF_INET6, a.host.c_str(), &s6.sin6_addr);
        len = sizeof s6;
    } else {
        auto& s4 = reinterpret_cast<sockaddr_in&>(addr);
        s4.sin_family = AF_INET;
        s4.sin_port = htons(static_cast<std::uint16_t>(a.port));
        inet_pton(AF_INET, a.host.c_str(), &s4.sin_addr);
        len = sizeof s4;
    }
    m_listen = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a restarted service bind the port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(m_listen, 16) != 0) {
        std::string why = std::strerror(errno);  // "address already in use"
        if (!why.empty())
            why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
        if (m_listen >= 0) ::close(m_listen);
        m_listen = -1;
        return "modbus_tcp.listen: cannot listen on " + a.text() + ": " + why;
    }
    NonBlocking(m_listen);
    int fds[2];
    // Both ends are non-blocking: the loop can drain the pipe until it is empty, and a line's
    // thread is not held up when it writes.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return "modbus_tcp: no pipe";
    m_wakeRead = fds[0];
    m_wakeWrite = fds[1];
    m_done = std::make_shared<CompletionQueue>();
    m_done->wake = m_wakeWrite;
    if (!a.loopback()) Log(Level::Warning, "Modbus TCP listens beyond this machine on " + a.text());
    Log(Level::Info, "Modbus TCP at " + a.text());
    // Started last, since the loop uses the socket, the pipe and the queue from its first pass.
    m_thread = std::thread([this] { loop(); });
    return "";
}

// The order matters: wake and join the thread, close the queue to late callbacks, and only then
// close the connections and the pipe they would have used.
void ModbusServer::stop() {
    m_stop = true;
    // Without this byte the loop would notice m_stop only when its poll times out, up to 500 ms
    // later.
    if (m_wakeWrite >= 0) {
        const char b = 0;
        [[maybe_unused]] const auto n = ::write(m_wakeWrite, &b, 1);
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_done) {
        std::lock_guard lock(m_done->mutex);
        m_done->closed = true;
    }
    while (!m_connections.empty()) close(m_connections.begin()->first);
    for (int* fd : {&m_listen, &m_wakeRead, &m_wakeWrite})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

// Open connections stay; their next request is looked up in the new map. A request already
// submitted keeps the owner and station it was given.
void ModbusServer::setRoutes(std::map<int, Route> units) {
    std::lock_guard lock(m_unitsMutex);
    m_units.swap(units);
}

// Destroys the Connection, so a caller must not touch its reference afterwards. It locks
// m_unitsMutex itself, which is why serve calls it before taking that lock. Each route's owner is
// told to forget the client.
void ModbusServer::close(int client) {
    auto it = m_connections.find(client);
    if (it == m_connections.end()) return;
    ::close(it->second->fd);
    {
        std::lock_guard lock(m_unitsMutex);
        for (auto& [unit, route] : m_units) route.owner->forget(client);
    }
    m_connections.erase(it);
}

void ModbusServer::accept() {
    // Takes all waiting connections until accept4 reports that there are none.
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        const std::string who = PeerText(peer);
        // An empty allow-list admits everyone; otherwise the address must match an entry character
        // for character.
        if (!m_config.allow.empty() &&
            std::find(m_config.allow.begin(), m_config.allow.end(), who) == m_config.allow.end()) {
            Log(Level::Warning, "Modbus TCP: " + who + " is not on the allow-list; closed");
            ::close(fd);
            continue;
        }
        if (static_cast<int>(m_connections.size()) >= m_config.maxConnections) {
            Log(Level::Warning, "Modbus TCP: " + who + " refused: already " +
                                    std::to_string(m_config.maxConnections) + " connections");
            ::close(fd);
            continue;
        }
        const int one = 1;
        // Answers are small; this sends them at once and does not hold them back to be merged with
        // later data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        // A running number identifies the client, not its descriptor, which the system reuses: a
        // late answer cannot reach a newcomer that got the same descriptor.
        c->client = m_nextClient++;
        c->peer = who;
        c->last = m_ticks.GetTickCount();
        m_connections[c->client] = std::move(c);
    }
}

// Sends what the socket takes now and keeps the rest in out, for which the loop then waits with
// POLLOUT. MSG_NOSIGNAL turns a vanished peer into an error instead of a signal that ends the
// process.
void ModbusServer::flush(Connection& c) {
    while (!c.out.empty()) {
        const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
}

// Works through the buffered frames until one is incomplete or has gone to a line. It may close
// the connection, so callers use c no more after it.
void ModbusServer::serve(Connection& c) {
    while (!c.busy) {
        rtu::mbap::Frame f;
        const rtu::mbap::Take t = rtu::mbap::TakeFrame(c.in, f);
        if (t == rtu::mbap::Take::NeedMore) return;
        if (t == rtu::mbap::Take::Broken) {
            Log(Level::Info, "Modbus TCP: " + c.peer + " sent what is not Modbus TCP; dropped");
            close(c.client);
            return;
        }
        // Held from the lookup to the submit, so setRoutes cannot replace the map while route
        // points into it. It is released before sending and auditing.
        std::unique_lock lock(m_unitsMutex);
        const auto route = m_units.find(f.unit);
        std::optional<int> station;
        // Unit 0 is the broadcast address and gets no station even if the map has it, so Decide
        // answers PathUnavailable.
        if (f.unit != 0 && route != m_units.end()) station = route->second.station;
        LineOwner* owner = station ? route->second.owner : nullptr;
        const bool write = !f.pdu.empty() && (f.pdu[0] == 0x06 || f.pdu[0] == 0x10);
        std::string refused;
        Decision d = Decide(
            f, station,
            [&](std::uint16_t start, std::uint16_t count) {
                // Reading *station is valid here because Decide refuses a request without a
                // station before it asks about writes.
                return m_writes ? m_writes->registersAllowed(owner, *station, start, count)
                                : std::string("writes are off");
            },
            &refused);
        if (d.answer) {
            lock.unlock();
            if (!refused.empty() && m_writes) {
                // Refused before the line: audited all the same, nothing sent.
                Bytes payload(f.pdu.size() + 1);
                payload[0] = static_cast<std::uint8_t>(*station);
                std::copy(f.pdu.begin(), f.pdu.end(), payload.begin() + 1);
                m_writes->recordClientWrite(c.peer, owner, *station, payload, std::nullopt,
                                            refused);
            }
            c.out = rtu::mbap::Encode(f.transaction, f.unit, *d.answer);
            flush(c);
            continue;
        }
        if (auto pdu = FromPoll(f.pdu, owner, *station, m_config.maxAgeMs)) {
            lock.unlock();
            c.out = rtu::mbap::Encode(f.transaction, f.unit, *pdu);
            flush(c);
            continue;
        }
        // Set before submit and cleared by the loop when the answer arrives; until then further
        // frames wait in c.in.
        c.busy = true;
        const std::uint8_t fc = f.pdu[0];
        WritePath* writes = write ? m_writes : nullptr;
        // Runs later, when the connection or the server may be gone, so it captures copies and a
        // share of the queue, and no reference to c. writes and owner are plain pointers and must
        // outlive it. The answer is queued before the audit, so the client does not wait for that.
        route->second.owner->submit(
            c.client, d.payload,
            [q = m_done, client = c.client, tx = f.transaction, unit = f.unit, fc, writes,
             peer = c.peer, owner, station = *station, payload = d.payload](const rtu::Reply& r) {
                q->push(client, rtu::mbap::Encode(tx, unit, AnswerPdu(fc, r)));
                // The client's write is audited, and read back into the module's state.
                if (writes) writes->recordClientWrite(peer, owner, station, payload, r, "");
            });
    }
}

void ModbusServer::readFrom(Connection& c) {
    std::uint8_t buf[1024];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(c.client);  // it went away, perhaps mid-request: its answer is dropped
        return;
    }
    // Nothing to read after all, or interrupted; the next poll reports the socket again.
    if (n < 0) return;
    c.last = m_ticks.GetTickCount();
    c.in.insert(c.in.end(), buf, buf + n);
    // Input grows while a request is with the line, since serve then takes no frames. Exactly 4096
    // bytes are still accepted.
    if (c.in.size() > kMaxPending) {
        Log(Level::Info, "Modbus TCP: " + c.peer + " sends without waiting for answers; dropped");
        close(c.client);
        return;
    }
    serve(c);
}

void ModbusServer::loop() {
    const auto idleMs = static_cast<std::uint32_t>(m_config.idleTimeout * 1000);
    while (!m_stop) {
        // Entries 0 and 1 are fixed, so clients[i] belongs to fds[i + 2]; both lists must be
        // filled in the same order.
        std::vector<pollfd> fds{{m_listen, POLLIN, 0}, {m_wakeRead, POLLIN, 0}};
        std::vector<int> clients;
        for (auto& [id, c] : m_connections) {
            // POLLOUT is asked for only while output is left over; an idle socket is nearly always
            // writable and would make poll return at once, again and again.
            fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            clients.push_back(id);
        }
        ::poll(fds.data(), fds.size(), 500);
        if (m_stop) break;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            // The pipe is emptied before the queue is taken. An answer pushed in between costs at
            // most one needless wake-up; the other way round its byte could be swallowed and the
            // answer left waiting.
            while (::read(m_wakeRead, drain, sizeof drain) > 0) {
            }
            std::vector<std::pair<int, Bytes>> done;
            {
                std::lock_guard lock(m_done->mutex);
                // The swap keeps the lock short, so lines can push while these answers are being
                // sent.
                done.swap(m_done->items);
            }
            for (auto& [client, frame] : done) {
                auto it = m_connections.find(client);
                if (it == m_connections.end()) continue;  // closed meanwhile
                Connection& c = *it->second;
                c.busy = false;
                c.last = m_ticks.GetTickCount();
                c.out.insert(c.out.end(), frame.begin(), frame.end());
                flush(c);
                serve(c);  // a request that came in meanwhile
            }
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            // Looked up again by number, because handling the answers above may have closed this
            // client.
            auto it = m_connections.find(clients[i]);
            if (it == m_connections.end()) continue;
            const short ev = fds[i + 2].revents;
            if (ev & POLLOUT) flush(*it->second);
            // Hang-ups and errors go to readFrom too, where recv reports them and the connection
            // is closed.
            if (ev & (POLLIN | POLLHUP | POLLERR)) readFrom(*it->second);
        }
        if (fds[0].revents & POLLIN) accept();
        const std::uint32_t now = m_ticks.GetTickCount();
        std::vector<int> stale;
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms. A client waiting for a line does not count as idle. Numbers are collected
        // first because close erases from the map being walked.
        for (auto& [id, c] : m_connections)
            if (!c->busy && static_cast<std::uint32_t>(now - c->last) > idleMs) stale.push_back(id);
        for (int id : stale) {
            Log(Level::Info, "Modbus TCP: " + m_connections[id]->peer + " idle; closed");
            close(id);
        }
    }
}

}  // namespace kv52::daemon
