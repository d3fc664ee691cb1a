// kv52-sim: serves the module model on a pseudo-terminal until SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "module/register_map.h"
#include "sim/frame_stream.h"
#include "sim/module_model.h"
#include "sim/pty_port.h"
#include "sim/reply_shaper.h"
#include "sim/sim_options.h"
#include "sim/sim_report.h"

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

std::string Describe(const LineSettings& l) {
    return "station " + std::to_string(l.station) + ", " + std::to_string(l.rate()) +
           " baud, parity " +
           std::string(regs::kParityEntries[static_cast<std::size_t>(l.parityIndex)]) +
           ", stop bits " + std::string(regs::kStopEntries[static_cast<std::size_t>(l.stopIndex)]);
}

struct Outgoing {
    Bytes bytes;
    std::uint64_t dueUs;  // when the first byte starts on the line
    bool paced;
    std::uint64_t charUs;  // line time of one byte
    std::size_t sent = 0;
};

// One module on the line: its model, how its replies go out, and what it has heard.
struct Node {
    Node(const ModelConfig& config, const FaultOptions& faults)
        : model(config, 0), shaper(faults, config.seed) {}
    ModuleModel model;
    ReplyShaper shaper;
    FrameStream frames;
    bool powered = true;
    std::uint64_t rxStartUs = 0;
    std::uint64_t lastRxUs = 0;
};

class Server {
  public:
    Server(const SimOptions& opts, PtyPort& port, std::FILE* traffic)
        : m_opts(opts),
          m_port(port),
          m_traffic(traffic),
          m_startUs(MonoUs()),
          m_bus(!opts.modules.empty()) {
        if (!m_bus) {
            m_nodes.push_back(std::make_unique<Node>(opts.model, opts.faults));
            return;
        }
        for (std::size_t i = 0; i < opts.modules.size(); ++i) {
            ModelConfig config = opts.model;
            config.line = opts.modules[i].line;
            config.seed = ModuleSeed(opts, i);
            m_nodes.push_back(std::make_unique<Node>(config, opts.faults));
            m_nodes.back()->powered = !opts.modules[i].off;
        }
    }

    int run(int signalFd, int controlFd);
    bool writeState();
    const ModuleModel& model(std::size_t i) const { return m_nodes[i]->model; }
    std::size_t size() const { return m_nodes.size(); }

  private:
    std::uint64_t modelMs(std::uint64_t us) const { return (us - m_startUs) / 1000; }
    void log(const std::string& line);
    // The traffic tag of a node: "RX" for the single module, "M2 RX" on a bus.
    std::string tag(std::size_t i, const char* what) const {
        return m_bus ? "M" + std::to_string(i + 1) + " " + what : std::string(what);
    }
    void onReadable(std::uint64_t now);
    void onFrame(std::size_t i, const Bytes& frame, std::uint64_t now);
    void logDiscarded(std::size_t i);
    void queue(Outgoing o);
    void serviceOutput(std::uint64_t now);
    void onControl(std::uint64_t now);
    void power(const PowerCommand& c, std::uint64_t now);
    std::uint64_t idleUs(const Node& n) const;
    int timeoutUs(std::uint64_t now) const;
    static bool lineMatches(const PeerLine& peer, const LineSettings& l);

    const SimOptions& m_opts;
    PtyPort& m_port;
    std::FILE* m_traffic;
    std::uint64_t m_startUs;
    bool m_bus;
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::deque<Outgoing> m_out;
    std::uint64_t m_lastStateUs = 0;
    std::string m_lastMismatch;
    int m_controlFd = -1;
    std::string m_controlText;
};

void Server::log(const std::string& line) {
    if (!m_traffic) return;
    std::fputs(line.c_str(), m_traffic);
    std::fputc('\n', m_traffic);
    std::fflush(m_traffic);
}

bool Server::writeState() {
    m_lastStateUs = MonoUs();
    if (m_opts.stateFile.empty()) return true;
    // Written beside the target and renamed over it, so a reader never sees half a file.
    const std::string tmp = m_opts.stateFile + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    const std::uint64_t ms = modelMs(m_lastStateUs);
    std::string json;
    if (!m_bus) {
        json = StateJson(m_nodes[0]->model, ms);
    } else {
        std::vector<BusModuleState> modules;
        for (const auto& n : m_nodes) modules.push_back({&n->model, n->powered});
        json = BusStateJson(modules, ms);
    }
    const bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    if (std::fclose(f) != 0 || !ok) return false;
    return std::rename(tmp.c_str(), m_opts.stateFile.c_str()) == 0;
}

bool Server::lineMatches(const PeerLine& peer, const LineSettings& l) {
    return peer.rate == static_cast<std::uint32_t>(l.rate()) &&
           peer.twoStopBits == l.twoStopBits() && !peer.echo;
}

std::uint64_t Server::idleUs(const Node& n) const {
    // The RTU rule ends a frame after 3.5 quiet characters; a pty delivers a frame in one
    // piece, so allow more for a busy machine.
    return std::max<std::uint64_t>(WireTimeUs(n.model.activeLine(), 4), 10'000);
}

void Server::logDiscarded(std::size_t i) {
    const Bytes junk = m_nodes[i]->frames.takeDiscarded();
    if (!junk.empty()) log(TrafficLine(UnixMs(), tag(i, "??"), junk));
}

void Server::onReadable(std::uint64_t now) {
    std::uint8_t buf[4096];
    while (true) {
        const ssize_t n = ::read(m_port.masterFd(), buf, sizeof buf);
        if (n <= 0) break;
        const auto peer = m_port.peerLine();
        bool heard = false;
        for (std::size_t i = 0; i < m_nodes.size(); ++i) {
            Node& node = *m_nodes[i];
            // A module that is off hears nothing; at another rate or frame format a real
            // module hears only noise.
            if (!node.powered) continue;
            if (!peer || !lineMatches(*peer, node.model.activeLine())) {
                node.frames.clear();
                continue;
            }
            heard = true;
            if (node.frames.pending() == 0) node.rxStartUs = now;
            node.frames.push(buf, static_cast<std::size_t>(n));
            node.lastRxUs = now;
            while (auto frame = node.frames.next()) {
                logDiscarded(i);
                onFrame(i, *frame, now);
                if (node.frames.pending() > 0) node.rxStartUs = now;
            }
        }
        if (heard) {
            m_lastMismatch.clear();
            continue;
        }
        std::string why = peer ? "the line is at " + std::to_string(peer->rate) + " baud, " +
                                     (peer->twoStopBits ? "2" : "1") + " stop bit(s)" +
                                     (peer->echo ? ", echo on" : "")
                               : "the line settings cannot be read";
        log(TrafficNote(UnixMs(), "ignored " + std::to_string(n) + " bytes: " + why));
        if (why != m_lastMismatch) {
            if (m_bus) {
                std::fprintf(stderr,
                             "kv52-sim: ignoring bytes: %s; no module that is on is at "
                             "that setting\n",
                             why.c_str());
            } else {
                std::fprintf(stderr, "kv52-sim: ignoring bytes: %s; the module is at %s\n",
                             why.c_str(), Describe(m_nodes[0]->model.activeLine()).c_str());
            }
            m_lastMismatch = why;
        }
    }
}

void Server::onFrame(std::size_t i, const Bytes& frame, std::uint64_t now) {
    Node& node = *m_nodes[i];
    log(TrafficLine(UnixMs(), tag(i, "RX"), frame));
    const LineSettings line = node.model.activeLine();
    const std::uint64_t changes = node.model.changeCount();
    // On a real line the request's last byte arrives its wire time after the first.
    const std::uint64_t requestEnd = std::max(now, node.rxStartUs + WireTimeUs(line, frame.size()));
    const auto reply = node.model.handle(frame, modelMs(now));
    const std::uint64_t turnaround = m_opts.turnaroundUs.value_or(DefaultTurnaroundUs(line));
    const std::uint64_t dropsBefore = node.shaper.dropped();
    for (Burst& b : node.shaper.shape(frame, reply, line, turnaround)) {
        queue({std::move(b.bytes), b.paced ? requestEnd + b.startUs : now, b.paced,
               CharTimeUs(line)});
    }
    if (node.shaper.dropped() != dropsBefore) log(TrafficNote(UnixMs(), tag(i, "reply dropped")));
    if (node.model.changeCount() != changes) writeState();
    if (!(node.model.activeLine() == line)) {
        const std::string who = m_bus ? "module " + std::to_string(i + 1) + " " : "";
        log(TrafficNote(UnixMs(), who + "now at " + Describe(node.model.activeLine())));
        std::fprintf(stderr, "kv52-sim: %snow at %s\n", who.c_str(),
                     Describe(node.model.activeLine()).c_str());
    }
}

void Server::queue(Outgoing o) {
    // Modules that answer the same request (a broadcast) start together and drive the line at
    // once: a receiver sees each bit low where any of them drives it low, so equal replies
    // stay equal and different ones arrive garbled.
    for (Outgoing& q : m_out) {
        if (q.sent != 0 || !q.paced || !o.paced || q.dueUs != o.dueUs || q.charUs != o.charUs)
            continue;
        if (o.bytes.size() > q.bytes.size()) q.bytes.resize(o.bytes.size(), 0xFF);
        for (std::size_t k = 0; k < o.bytes.size(); ++k) q.bytes[k] &= o.bytes[k];
        return;
    }
    m_out.push_back(std::move(o));
}

void Server::serviceOutput(std::uint64_t now) {
    while (!m_out.empty()) {
        Outgoing& o = m_out.front();
        if (now < o.dueUs) return;
        // A byte is handed over once all its bits would have crossed the line.
        const std::size_t due =
            o.paced ? std::min<std::size_t>(o.bytes.size(), (now - o.dueUs) / o.charUs)
                    : o.bytes.size();
        if (due > o.sent) {
            if (m_port.listening()) {
                // Bytes the terminal cannot take are lost, as on a line nobody reads.
                [[maybe_unused]] const ssize_t w =
                    ::write(m_port.masterFd(), o.bytes.data() + o.sent, due - o.sent);
            }
            o.sent = due;
        }
        if (o.sent < o.bytes.size()) return;
        log(TrafficLine(UnixMs(), m_port.listening() ? "TX" : "TX (nobody listening)", o.bytes));
        const std::uint64_t endUs = o.paced ? o.dueUs + o.bytes.size() * o.charUs : now;
        m_out.pop_front();
        if (!m_out.empty()) m_out.front().dueUs = std::max(m_out.front().dueUs, endUs);
    }
}

void Server::power(const PowerCommand& c, std::uint64_t now) {
    Node& node = *m_nodes[c.module - 1];
    const std::string who = "module " + std::to_string(c.module);
    if (c.kind == PowerCommand::Off) {
        node.powered = false;
        node.frames.clear();
    } else {
        // Power-up: the stored settings take effect and the reset window opens again.
        node.powered = true;
        node.frames.clear();
        node.model.restart(modelMs(now));
    }
    const std::string what = c.kind == PowerCommand::Off
                                 ? who + " off"
                                 : who + " on at " + Describe(node.model.activeLine());
    log(TrafficNote(UnixMs(), what));
    std::fprintf(stderr, "kv52-sim: %s\n", what.c_str());
    writeState();
}

void Server::onControl(std::uint64_t now) {
    char buf[512];
    while (true) {
        const ssize_t n = ::read(m_controlFd, buf, sizeof buf);
        if (n <= 0) break;
        m_controlText.append(buf, static_cast<std::size_t>(n));
        // A writer that never ends its line cannot make the simulator hoard its bytes.
        if (m_controlText.size() > 4096) m_controlText.clear();
    }
    std::size_t eol;
    while ((eol = m_controlText.find('\n')) != std::string::npos) {
        std::string line = m_controlText.substr(0, eol);
        m_controlText.erase(0, eol + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) continue;
        std::string error;
        if (const auto c = ParsePowerCommand(line, m_nodes.size(), error)) {
            power(*c, now);
        } else {
            std::fprintf(stderr, "kv52-sim: control: %s\n", error.c_str());
        }
    }
}

int Server::timeoutUs(std::uint64_t now) const {
    std::uint64_t wake = now + 1'000'000;  // refresh of the state file's live values
    if (!m_out.empty()) {
        const Outgoing& o = m_out.front();
        wake = std::min(wake, o.paced ? o.dueUs + (o.sent + 1) * o.charUs : o.dueUs);
    }
    for (const auto& n : m_nodes) {
        if (n->frames.awaitingSilence()) wake = std::min(wake, n->lastRxUs + idleUs(*n));
    }
    return wake <= now ? 0 : static_cast<int>(wake - now);
}

int Server::run(int signalFd, int controlFd) {
    m_controlFd = controlFd;
    while (true) {
        const std::uint64_t before = MonoUs();
        const int waitUs = timeoutUs(before);
        pollfd fds[4] = {{signalFd, POLLIN, 0},
                         {m_port.masterFd(), POLLIN, 0},
                         {m_port.watchFd(), POLLIN, 0},
                         {controlFd, POLLIN, 0}};
        const timespec ts{waitUs / 1'000'000, (waitUs % 1'000'000) * 1000L};
        const int r = ::ppoll(fds, 4, &ts, nullptr);
        if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "kv52-sim: poll failed: %s\n", std::strerror(errno));
            return 1;
        }
        if (r > 0 && (fds[0].revents & POLLIN)) return 0;
        if (r > 0 && (fds[1].revents & (POLLERR | POLLNVAL))) {
            std::fprintf(stderr, "kv52-sim: the pseudo-terminal failed\n");
            return 1;
        }
        if (m_port.watchFd() >= 0 && (fds[2].revents & POLLIN)) m_port.takeWatchEvents();
        std::uint64_t now = MonoUs();
        if (controlFd >= 0 && (fds[3].revents & POLLIN)) onControl(now);
        if (r > 0 && (fds[1].revents & POLLIN)) onReadable(now);
        for (std::size_t i = 0; i < m_nodes.size(); ++i) {
            Node& node = *m_nodes[i];
            now = MonoUs();
            if (node.frames.awaitingSilence() && now - node.lastRxUs >= idleUs(node)) {
                for (const Bytes& frame : node.frames.flushIdle()) {
                    logDiscarded(i);
                    onFrame(i, frame, now);
                }
                logDiscarded(i);
            }
        }
        serviceOutput(MonoUs());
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
    const LineSettings& line = opts.modules.empty() ? opts.model.line : opts.modules[0].line;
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
    Server server(opts, port, traffic);
    if (!server.writeState()) {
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
    std::fflush(stdout);
    const std::string where =
        port.slavePath() + (opts.link.empty() ? "" : " (link " + opts.link + ")");
    if (opts.modules.empty()) {
        std::fprintf(stderr, "kv52-sim: module at %s on %s, seed %llu\n", Describe(line).c_str(),
                     where.c_str(), static_cast<unsigned long long>(opts.model.seed));
    } else {
        std::fprintf(stderr, "kv52-sim: a bus of %zu modules on %s\n", server.size(),
                     where.c_str());
        for (std::size_t i = 0; i < server.size(); ++i) {
            std::fprintf(stderr, "kv52-sim: module %zu at %s, seed %llu\n", i + 1,
                         Describe(server.model(i).activeLine()).c_str(),
                         static_cast<unsigned long long>(ModuleSeed(opts, i)));
        }
    }

    const int rc = server.run(signalFd, control.readFd());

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
