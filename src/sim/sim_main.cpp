// kv52-sim: serves the module model on a pseudo-terminal until SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "module/command_values.h"
#include "module/register_map.h"
#include "platform/steady_clock.h"
#include "sim/frame_stream.h"
#include "sim/mbap_gateway.h"
#include "sim/module_model.h"
#include "sim/pty_port.h"
#include "sim/reply_shaper.h"
#include "sim/server.h"
#include "sim/sim_options.h"
#include "sim/sim_report.h"
#include "sim/tcp_listener.h"

namespace {

using namespace kv52;
using namespace kv52::sim;

std::uint64_t MonoUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::int64_t UnixMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The program's side of the server: traffic lines stamped with the wall clock, messages on
// stderr, and the state file written whenever a module changes.
class Shell final : public ServerEvents {
  public:
    Shell(const SimOptions& opts, PtyPort& port, TcpListener* listener, std::FILE* traffic)
        : m_opts(opts),
          m_port(port),
          m_listener(listener),
          m_traffic(traffic),
          m_server(opts, *this, MonoUs()) {
        m_server.setListening(m_port.listening());
    }
    ~Shell() {
        for (auto& [id, c] : m_clients) TcpClose(c.fd);
    }

    int run(int signalFd, int controlFd);
    bool writeState();
    const Server& server() const { return m_server; }

    void traffic(std::string_view tag, const Bytes& bytes) override {
        log(TrafficLine(UnixMs(), tag, bytes));
    }
    void trafficNote(const std::string& note) override { log(TrafficNote(UnixMs(), note)); }
    void message(const std::string& text) override {
        std::fprintf(stderr, "kv52-sim: %s\n", text.c_str());
    }
    void stateChanged() override { writeState(); }

  private:
    void log(const std::string& line);
    // A network client: its socket, what waits to go to it and, with Modbus TCP framing, its
    // gateway.
    struct Client {
        int fd = -1;
        std::string name;
        Bytes inbox;  // RTU framing: bytes read and not yet given to the modules
        Bytes out;
        MbapGateway gateway;
    };
    // A client whose bytes no longer fit in its socket is dropped past this much.
    static constexpr std::size_t kMaxClientBacklog = 1 << 20;
    static constexpr std::size_t kMaxClients = 64;
    // A client's requests go to the modules one at a time: the next once the reply to the one
    // before has left the line. Its bytes are read while this few wait (RTU framing; the
    // gateway holds its own), so a client that sends faster than the line answers is held
    // back by TCP's own flow control and nobody else waits behind more than one request.
    static constexpr std::size_t kMaxInbox = 4096;
    // RTU bytes go to the modules this many at a time, so that no more than one request of a
    // client is ever handled ahead of its reply.
    static constexpr std::size_t kFeedStep = 8;

    void onReadable();
    void onControl(int controlFd);
    void onAccept();
    void onClientReadable(SourceId id);
    void dropClient(SourceId id, const std::string& why);
    void flushClient(SourceId id);
    // Hands the client's next request to the modules when the one before is settled; with
    // Modbus TCP framing also takes the replies (and 0x0B) that are ready.
    void pump(SourceId id);
    bool wantsMore(const Client& c) const {
        return m_opts.framing == Framing::ModbusTcp ? c.gateway.wantsMore()
                                                    : c.inbox.size() < kMaxInbox;
    }
    void send(const std::vector<Server::Output>& out);
    int timeoutUs(std::uint64_t now) const;

    const SimOptions& m_opts;
    PtyPort& m_port;
    TcpListener* m_listener;
    std::FILE* m_traffic;
    Server m_server;
    std::uint64_t m_lastStateUs = 0;
    std::string m_controlText;
    std::map<SourceId, Client> m_clients;
    SourceId m_nextSource = kLineSource + 1;
};

void Shell::log(const std::string& line) {
    if (!m_traffic) return;
    std::fputs(line.c_str(), m_traffic);
    std::fputc('\n', m_traffic);
    std::fflush(m_traffic);
}

bool Shell::writeState() {
    m_lastStateUs = MonoUs();
    if (m_opts.stateFile.empty()) return true;
    // Written beside the target and renamed over it, so a reader never sees half a file.
    const std::string tmp = m_opts.stateFile + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    const std::string json = m_server.stateJson(m_lastStateUs);
    const bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    if (std::fclose(f) != 0 || !ok) return false;
    return std::rename(tmp.c_str(), m_opts.stateFile.c_str()) == 0;
}

void Shell::onReadable() {
    std::uint8_t buf[4096];
    while (true) {
        const ssize_t n = ::read(m_port.masterFd(), buf, sizeof buf);
        if (n <= 0) break;
        m_server.receive(buf, static_cast<std::size_t>(n), MonoUs(), m_port.peerLine());
    }
}

void Shell::send(const std::vector<Server::Output>& out) {
    for (const Server::Output& o : out) {
        if (o.to != kLineSource) {
            // A client that has gone gets nothing.
            const auto it = m_clients.find(o.to);
            if (it == m_clients.end()) continue;
            if (m_opts.framing == Framing::ModbusTcp) {
                it->second.gateway.fromModules(o.bytes, o.last);
            } else {
                it->second.out.insert(it->second.out.end(), o.bytes.begin(), o.bytes.end());
            }
            continue;
        }
        // Bytes the terminal cannot take are lost, as on a line nobody reads.
        if (!m_port.listening()) continue;
        [[maybe_unused]] const ssize_t w =
            ::write(m_port.masterFd(), o.bytes.data(), o.bytes.size());
    }
    std::vector<SourceId> ids;
    for (const auto& [id, c] : m_clients) ids.push_back(id);
    for (const SourceId id : ids) {
        pump(id);
        if (m_clients.count(id)) flushClient(id);
    }
}

void Shell::pump(SourceId id) {
    const auto it = m_clients.find(id);
    if (it == m_clients.end()) return;
    Client& c = it->second;
    const PeerLine peer = m_server.networkPeer();
    if (m_opts.framing == Framing::Rtu) {
        while (!c.inbox.empty() && m_server.queuedFor(id) == 0) {
            const std::size_t n = std::min(kFeedStep, c.inbox.size());
            m_server.receive(c.inbox.data(), n, MonoUs(), peer, id);
            c.inbox.erase(c.inbox.begin(), c.inbox.begin() + static_cast<long>(n));
        }
        return;
    }
    while (true) {
        std::vector<std::uint8_t> unanswered;
        const Bytes replies = c.gateway.take(m_server.busyFor(id), &unanswered);
        for (const std::uint8_t unit : unanswered) {
            log(TrafficNote(UnixMs(), c.name + " unit " + std::to_string(unit) +
                                          ": no module answered, exception 0x0B sent"));
        }
        c.out.insert(c.out.end(), replies.begin(), replies.end());
        if (!c.gateway.broken().empty()) {
            flushClient(id);
            if (m_clients.count(id)) dropClient(id, "dropped: " + c.gateway.broken());
            return;
        }
        if (m_server.busyFor(id)) return;
        const auto frame = c.gateway.nextForModules();
        if (!frame) return;
        m_server.receive(*frame, MonoUs(), peer, id);
    }
}

void Shell::onAccept() {
    while (true) {
        std::string peer;
        const int fd = m_listener->accept(peer);
        if (fd < 0) return;
        if (m_clients.size() >= kMaxClients) {
            TcpClose(fd);
            log(TrafficNote(UnixMs(), "turned away a client from " + peer + ": " +
                                          std::to_string(kMaxClients) + " are connected"));
            continue;
        }
        const SourceId id = m_nextSource++;
        Client& c = m_clients[id];
        c.fd = fd;
        c.name = "tcp#" + std::to_string(id);
        m_server.addSource(id, c.name);
        log(TrafficNote(UnixMs(), c.name + " connected from " + peer));
    }
}

void Shell::dropClient(SourceId id, const std::string& why) {
    const auto it = m_clients.find(id);
    if (it == m_clients.end()) return;
    log(TrafficNote(UnixMs(), it->second.name + " " + why));
    TcpClose(it->second.fd);
    m_clients.erase(it);
    m_server.removeSource(id);
}

void Shell::onClientReadable(SourceId id) {
    std::uint8_t buf[kMaxInbox];
    for (int round = 0; round < 16; ++round) {
        const auto it = m_clients.find(id);
        if (it == m_clients.end()) return;
        const long n = TcpRead(it->second.fd, buf, sizeof buf);
        if (n < 0) return;
        if (n == 0) {
            dropClient(id, "closed");
            return;
        }
        const std::size_t len = static_cast<std::size_t>(n);
        if (m_opts.framing == Framing::Rtu) {
            it->second.inbox.insert(it->second.inbox.end(), buf, buf + len);
        } else {
            std::string why;
            it->second.gateway.feed(buf, len, why);
        }
        pump(id);
        const auto still = m_clients.find(id);
        if (still == m_clients.end() || !wantsMore(still->second)) return;
    }
}

void Shell::flushClient(SourceId id) {
    Client& c = m_clients.at(id);
    if (c.out.empty()) return;
    const long w = TcpWrite(c.fd, c.out.data(), c.out.size());
    if (w < 0) {
        dropClient(id, "closed");
        return;
    }
    c.out.erase(c.out.begin(), c.out.begin() + w);
    if (c.out.size() > kMaxClientBacklog) dropClient(id, "dropped: it reads none of its replies");
}

void Shell::onControl(int controlFd) {
    char buf[512];
    while (true) {
        const ssize_t n = ::read(controlFd, buf, sizeof buf);
        if (n <= 0) break;
        m_controlText.append(buf, static_cast<std::size_t>(n));
        // A writer that never ends its line cannot make the simulator hoard its bytes.
        if (m_controlText.size() > 4096) m_controlText.clear();
    }
    std::size_t eol;
    while ((eol = m_controlText.find('\n')) != std::string::npos) {
        const std::string line = m_controlText.substr(0, eol);
        m_controlText.erase(0, eol + 1);
        m_server.control(line, MonoUs());
    }
}

int Shell::timeoutUs(std::uint64_t now) const {
    std::uint64_t wake = now + 1'000'000;  // refresh of the state file's live values
    if (const auto next = m_server.nextWakeUs()) wake = std::min(wake, *next);
    return wake <= now ? 0 : static_cast<int>(wake - now);
}

int Shell::run(int signalFd, int controlFd) {
    std::vector<pollfd> fds;
    std::vector<SourceId> clientIds;
    while (true) {
        const int waitUs = timeoutUs(MonoUs());
        fds.assign({{signalFd, POLLIN, 0},
                    {m_port.masterFd(), POLLIN, 0},
                    {m_port.watchFd(), POLLIN, 0},
                    {controlFd, POLLIN, 0},
                    {m_listener ? m_listener->fd() : -1, POLLIN, 0}});
        clientIds.clear();
        for (const auto& [id, c] : m_clients) {
            fds.push_back(
                {c.fd,
                 static_cast<short>((wantsMore(c) ? POLLIN : 0) | (c.out.empty() ? 0 : POLLOUT)),
                 0});
            clientIds.push_back(id);
        }
        const timespec ts{waitUs / 1'000'000, (waitUs % 1'000'000) * 1000L};
        const int r = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
        if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "kv52-sim: poll failed: %s\n", std::strerror(errno));
            return 1;
        }
        if (r > 0 && (fds[0].revents & POLLIN)) return 0;
        if (r > 0 && (fds[1].revents & (POLLERR | POLLNVAL))) {
            std::fprintf(stderr, "kv52-sim: the pseudo-terminal failed\n");
            return 1;
        }
        if (m_port.watchFd() >= 0 && (fds[2].revents & POLLIN)) {
            m_port.takeWatchEvents();
            m_server.setListening(m_port.listening());
        }
        if (controlFd >= 0 && (fds[3].revents & POLLIN)) onControl(controlFd);
        if (r > 0 && (fds[1].revents & POLLIN)) onReadable();
        if (r > 0 && m_listener && (fds[4].revents & POLLIN)) onAccept();
        for (std::size_t k = 0; r > 0 && k < clientIds.size(); ++k) {
            const short ev = fds[5 + k].revents;
            if (ev & (POLLIN | POLLHUP | POLLERR)) onClientReadable(clientIds[k]);
            if ((ev & POLLNVAL) != 0) dropClient(clientIds[k], "closed");
        }
        send(m_server.poll(MonoUs()));
        if (MonoUs() - m_lastStateUs >= 1'000'000) writeState();
    }
}

// The named pipe of power commands: created by the simulator, removed on exit. It holds a
// writing end itself so that a writer that comes and goes never leaves it at end-of-file.
class ControlPipe {
  public:
    ControlPipe() = default;
    ControlPipe(const ControlPipe&) = delete;
    ControlPipe& operator=(const ControlPipe&) = delete;
    ~ControlPipe() {
        if (m_read >= 0) ::close(m_read);
        if (m_write >= 0) ::close(m_write);
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    bool open(const std::string& path, std::string& error) {
        if (::mkfifo(path.c_str(), 0600) != 0) {
            error = errno == EEXIST
                        ? path +
                              " already exists; it is not replaced (remove it or "
                              "choose another --control path)"
                        : "cannot create the control pipe " + path + ": " + std::strerror(errno);
            return false;
        }
        m_path = path;
        m_read = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        m_write = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_read < 0 || m_write < 0) {
            error = "cannot open the control pipe " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    int readFd() const { return m_read; }

  private:
    std::string m_path;
    int m_read = -1;
    int m_write = -1;
};

int Fail(const std::string& message) {
    std::fprintf(stderr, "kv52-sim: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Held from the start and taken through a descriptor, so a stop request can never cut
    // the program short before it has removed its link.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    // A module answers on time, not when the system next finds it convenient to wake.
    kv52::AskForPreciseWakes();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args == std::vector<std::string>{"--version"}) {
        std::puts("kv52-sim " KV52_VERSION);
        return 0;
    }
    ParseResult parsed = ParseSimOptions(args);
    if (!parsed.options) {
        std::fprintf(stderr, "kv52-sim: %s\nTry 'kv52-sim --help'.\n", parsed.error.c_str());
        return 2;
    }
    SimOptions& opts = *parsed.options;
    if (opts.help) {
        std::fputs(SimUsage().c_str(), stdout);
        return 0;
    }
    if (!opts.seedGiven) {
        std::random_device rd;
        opts.model.seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }

    const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) return Fail(std::string("cannot watch signals: ") + std::strerror(errno));
    signal(SIGPIPE, SIG_IGN);

    PtyPort port;
    std::string error;
    const sim::LineSettings& line = opts.modules.empty() ? opts.model.line : opts.modules[0].line;
    if (!port.open(static_cast<std::uint32_t>(line.rate()), line.twoStopBits(), error)) {
        return Fail(error);
    }

    std::FILE* traffic = nullptr;
    if (!opts.trafficFile.empty()) {
        traffic = std::fopen(opts.trafficFile.c_str(), "a");
        if (!traffic) {
            return Fail("cannot open the traffic log " + opts.trafficFile + ": " +
                        std::strerror(errno));
        }
    }
    ControlPipe control;
    if (!opts.controlPath.empty() && !control.open(opts.controlPath, error)) {
        if (traffic) std::fclose(traffic);
        return Fail(error);
    }
    TcpListener listener;
    if (opts.listen && !listener.open(opts.listen->host, opts.listen->port, error)) {
        if (traffic) std::fclose(traffic);
        std::fprintf(stderr, "kv52-sim: %s\nTry 'kv52-sim --help'.\n", error.c_str());
        return 2;
    }
    Shell shell(opts, port, opts.listen ? &listener : nullptr, traffic);
    if (!shell.writeState()) {
        return Fail("cannot write the state file " + opts.stateFile + ": " + std::strerror(errno));
    }

    if (!opts.link.empty() && ::symlink(port.slavePath().c_str(), opts.link.c_str()) != 0) {
        const int e = errno;
        if (traffic) std::fclose(traffic);
        if (e == EEXIST) {
            return Fail(opts.link +
                        " already exists; it is not replaced (remove it or choose "
                        "another --link path)");
        }
        return Fail("cannot create the link " + opts.link + ": " + std::strerror(e));
    }

    std::printf("%s\n", port.slavePath().c_str());
    if (opts.listen) std::printf("listening on %s\n", listener.address().c_str());
    std::fflush(stdout);
    if (opts.listen) {
        const char* framing =
            opts.framing == Framing::ModbusTcp ? "Modbus TCP (MBAP)" : "RTU frames over TCP";
        if (listener.loopbackOnly()) {
            std::fprintf(stderr, "kv52-sim: listening on %s, %s\n", listener.address().c_str(),
                         framing);
        } else {
            std::fprintf(stderr, "kv52-sim: listening on %s, %s, reachable from other hosts\n",
                         listener.address().c_str(), framing);
        }
    }
    const std::string where =
        port.slavePath() + (opts.link.empty() ? "" : " (link " + opts.link + ")");
    if (opts.modules.empty()) {
        std::fprintf(stderr, "kv52-sim: module at %s on %s, seed %llu\n",
                     DescribeLine(line).c_str(), where.c_str(),
                     static_cast<unsigned long long>(opts.model.seed));
    } else {
        const Server& server = shell.server();
        std::fprintf(stderr, "kv52-sim: a bus of %zu modules on %s\n", server.size(),
                     where.c_str());
        for (std::size_t i = 0; i < server.size(); ++i) {
            std::fprintf(stderr, "kv52-sim: module %zu at %s, seed %llu\n", i + 1,
                         DescribeLine(server.model(i).activeLine()).c_str(),
                         static_cast<unsigned long long>(ModuleSeed(opts, i)));
        }
    }

    // Values other than the built-in ones are said at start, so a log shows what the model takes.
    const regs::CommandValues& values = opts.model.commands;
    const regs::CommandValues defaults;
    if (values.restart != defaults.restart) {
        std::fprintf(stderr, "kv52-sim: restart value %s (register 0x0025; default %s)\n",
                     regs::CommandValueText(values.restart).c_str(),
                     regs::CommandValueText(defaults.restart).c_str());
    }
    if (values.commReset != defaults.commReset) {
        std::fprintf(stderr,
                     "kv52-sim: communication-reset value %s (register 0x0109; default %s)\n",
                     regs::CommandValueText(values.commReset).c_str(),
                     regs::CommandValueText(defaults.commReset).c_str());
    }

    const int rc = shell.run(signalFd, control.readFd());

    if (!opts.link.empty()) {
        // Only our own link goes; someone may have replaced it meanwhile.
        std::error_code ec;
        if (std::filesystem::read_symlink(opts.link, ec) == port.slavePath()) {
            std::filesystem::remove(opts.link, ec);
        }
    }
    if (traffic) std::fclose(traffic);
    return rc;
}
