// kv52-sim: serves the module model on a pseudo-terminal until SIGINT or SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "device/register_map.h"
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
           " baud, parity " + std::string(regs::kParityEntries[static_cast<std::size_t>(l.parityIndex)]) +
           ", stop bits " + std::string(regs::kStopEntries[static_cast<std::size_t>(l.stopIndex)]);
}

struct Outgoing {
    Bytes bytes;
    std::uint64_t dueUs;   // when the first byte starts on the line
    bool paced;
    std::uint64_t charUs;  // line time of one byte
    std::size_t sent = 0;
};

class Server {
public:
    Server(const SimOptions& opts, PtyPort& port, std::FILE* traffic)
        : m_opts(opts),
          m_port(port),
          m_traffic(traffic),
          m_startUs(MonoUs()),
          m_model(opts.model, 0),
          m_shaper(opts.faults, opts.model.seed) {}

    int run(int signalFd);
    bool writeState();

private:
    std::uint64_t modelMs(std::uint64_t us) const { return (us - m_startUs) / 1000; }
    void log(const std::string& line);
    void onReadable(std::uint64_t now);
    void onFrame(const Bytes& frame, std::uint64_t now);
    void logDiscarded();
    void serviceOutput(std::uint64_t now);
    std::uint64_t idleUs() const;
    int timeoutUs(std::uint64_t now) const;
    bool lineMatches(const PeerLine& peer) const;

    const SimOptions& m_opts;
    PtyPort& m_port;
    std::FILE* m_traffic;
    std::uint64_t m_startUs;
    ModuleModel m_model;
    ReplyShaper m_shaper;
    FrameStream m_frames;
    std::uint64_t m_rxStartUs = 0;
    std::uint64_t m_lastRxUs = 0;
    std::deque<Outgoing> m_out;
    std::uint64_t m_lastStateUs = 0;
    std::string m_lastMismatch;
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
    const std::string json = StateJson(m_model, modelMs(m_lastStateUs));
    const bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    if (std::fclose(f) != 0 || !ok) return false;
    return std::rename(tmp.c_str(), m_opts.stateFile.c_str()) == 0;
}

bool Server::lineMatches(const PeerLine& peer) const {
    const LineSettings& l = m_model.activeLine();
    return peer.rate == static_cast<std::uint32_t>(l.rate()) &&
           peer.twoStopBits == l.twoStopBits() && !peer.echo;
}

std::uint64_t Server::idleUs() const {
    // The RTU rule ends a frame after 3.5 quiet characters; a pty delivers a frame in one
    // piece, so allow more for a busy machine.
    return std::max<std::uint64_t>(WireTimeUs(m_model.activeLine(), 4), 10'000);
}

void Server::logDiscarded() {
    const Bytes junk = m_frames.takeDiscarded();
    if (!junk.empty()) log(TrafficLine(UnixMs(), "??", junk));
}

void Server::onReadable(std::uint64_t now) {
    std::uint8_t buf[4096];
    while (true) {
        const ssize_t n = ::read(m_port.masterFd(), buf, sizeof buf);
        if (n <= 0) break;
        const auto peer = m_port.peerLine();
        if (!peer || !lineMatches(*peer)) {
            // At another rate or frame format a real module hears only noise.
            std::string why = peer ? "the line is at " + std::to_string(peer->rate) + " baud, " +
                                         (peer->twoStopBits ? "2" : "1") + " stop bit(s)" +
                                         (peer->echo ? ", echo on" : "")
                                   : "the line settings cannot be read";
            log(TrafficNote(UnixMs(), "ignored " + std::to_string(n) + " bytes: " + why));
            if (why != m_lastMismatch) {
                std::fprintf(stderr, "kv52-sim: ignoring bytes: %s; the module is at %s\n",
                             why.c_str(), Describe(m_model.activeLine()).c_str());
                m_lastMismatch = why;
            }
            m_frames.clear();
            continue;
        }
        m_lastMismatch.clear();
        if (m_frames.pending() == 0) m_rxStartUs = now;
        m_frames.push(buf, static_cast<std::size_t>(n));
        m_lastRxUs = now;
        while (auto frame = m_frames.next()) {
            logDiscarded();
            onFrame(*frame, now);
            if (m_frames.pending() > 0) m_rxStartUs = now;
        }
    }
}

void Server::onFrame(const Bytes& frame, std::uint64_t now) {
    log(TrafficLine(UnixMs(), "RX", frame));
    const LineSettings line = m_model.activeLine();
    const std::uint64_t changes = m_model.changeCount();
    // On a real line the request's last byte arrives its wire time after the first.
    const std::uint64_t requestEnd = std::max(now, m_rxStartUs + WireTimeUs(line, frame.size()));
    const auto reply = m_model.handle(frame, modelMs(now));
    const std::uint64_t turnaround = m_opts.turnaroundUs.value_or(DefaultTurnaroundUs(line));
    const std::uint64_t dropsBefore = m_shaper.dropped();
    for (Burst& b : m_shaper.shape(frame, reply, line, turnaround)) {
        m_out.push_back({std::move(b.bytes), b.paced ? requestEnd + b.startUs : now, b.paced,
                         CharTimeUs(line)});
    }
    if (m_shaper.dropped() != dropsBefore) log(TrafficNote(UnixMs(), "reply dropped"));
    if (m_model.changeCount() != changes) writeState();
    if (!(m_model.activeLine() == line)) {
        log(TrafficNote(UnixMs(), "now at " + Describe(m_model.activeLine())));
        std::fprintf(stderr, "kv52-sim: now at %s\n", Describe(m_model.activeLine()).c_str());
    }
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

int Server::timeoutUs(std::uint64_t now) const {
    std::uint64_t wake = now + 1'000'000;  // refresh of the state file's live values
    if (!m_out.empty()) {
        const Outgoing& o = m_out.front();
        wake = std::min(wake, o.paced ? o.dueUs + (o.sent + 1) * o.charUs : o.dueUs);
    }
    if (m_frames.pending() > 0) wake = std::min(wake, m_lastRxUs + idleUs());
    return wake <= now ? 0 : static_cast<int>(wake - now);
}

int Server::run(int signalFd) {
    while (true) {
        const std::uint64_t before = MonoUs();
        const int waitUs = timeoutUs(before);
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {m_port.masterFd(), POLLIN, 0},
                         {m_port.watchFd(), POLLIN, 0}};
        const timespec ts{waitUs / 1'000'000, (waitUs % 1'000'000) * 1000L};
        const int r = ::ppoll(fds, m_port.watchFd() >= 0 ? 3 : 2, &ts, nullptr);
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
        if (r > 0 && (fds[1].revents & POLLIN)) onReadable(now);
        now = MonoUs();
        if (m_frames.pending() > 0 && now - m_lastRxUs >= idleUs()) {
            for (const Bytes& frame : m_frames.flushIdle()) {
                logDiscarded();
                onFrame(frame, now);
            }
            logDiscarded();
        }
        serviceOutput(MonoUs());
        if (MonoUs() - m_lastStateUs >= 1'000'000) writeState();
    }
}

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
    const LineSettings& line = opts.model.line;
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
    Server server(opts, port, traffic);
    if (!server.writeState()) {
        return Fail("cannot write the state file " + opts.stateFile + ": " + std::strerror(errno));
    }

    if (!opts.link.empty() && ::symlink(port.slavePath().c_str(), opts.link.c_str()) != 0) {
        const int e = errno;
        if (traffic) std::fclose(traffic);
        if (e == EEXIST) {
            return Fail(opts.link + " already exists; it is not replaced (remove it or choose "
                        "another --link path)");
        }
        return Fail("cannot create the link " + opts.link + ": " + std::strerror(e));
    }

    std::printf("%s\n", port.slavePath().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "kv52-sim: module at %s on %s%s%s, seed %llu\n",
                 Describe(line).c_str(), port.slavePath().c_str(),
                 opts.link.empty() ? "" : " (link ", opts.link.empty() ? "" : (opts.link + ")").c_str(),
                 static_cast<unsigned long long>(opts.model.seed));

    const int rc = server.run(signalFd);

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
