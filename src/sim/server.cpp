#include "sim/server.h"

#include <algorithm>
#include <cstdio>

#include "module/register_map.h"
#include "sim/sim_report.h"

namespace kv52::sim {

std::string DescribeLine(const LineSettings& l) {
    return "station " + std::to_string(l.station) + ", " + std::to_string(l.rate()) +
           " baud, parity " +
           std::string(regs::kParityEntries[static_cast<std::size_t>(l.parityIndex)]) +
           ", stop bits " + std::string(regs::kStopEntries[static_cast<std::size_t>(l.stopIndex)]);
}

bool PeerMatches(const PeerLine& peer, const LineSettings& l) {
    return peer.rate == static_cast<std::uint32_t>(l.rate()) &&
           peer.twoStopBits == l.twoStopBits() && !peer.echo;
}

// What a module has heard of one source's bytes.
struct Server::Input {
    FrameStream frames;
    std::uint64_t rxStartUs = 0;
    std::uint64_t lastRxUs = 0;
};

// One module on the line: its model, how its replies go out, and what it has heard from each
// source.
struct Server::Node {
    Node(const ModelConfig& config, const FaultOptions& faults, std::uint64_t nowMs)
        : model(config, nowMs), shaper(faults, config.seed) {}
    ModuleModel model;
    ReplyShaper shaper;
    std::map<SourceId, Input> inputs;
    bool powered = true;
    void clearInputs() {
        for (auto& [id, in] : inputs) in.frames.clear();
    }
};

Server::Server(const SimOptions& opts, ServerEvents& events, std::uint64_t startUs)
    : m_opts(opts), m_events(events), m_startUs(startUs), m_bus(!opts.modules.empty()) {
    if (!m_bus) {
        m_nodes.push_back(std::make_unique<Node>(opts.model, opts.faults, 0));
        return;
    }
    for (std::size_t i = 0; i < opts.modules.size(); ++i) {
        ModelConfig config = opts.model;
        config.line = opts.modules[i].line;
        config.seed = ModuleSeed(opts, i);
        m_nodes.push_back(std::make_unique<Node>(config, opts.faults, 0));
        m_nodes.back()->powered = !opts.modules[i].off;
    }
}

Server::~Server() = default;

std::size_t Server::size() const {
    return m_nodes.size();
}
const ModuleModel& Server::model(std::size_t i) const {
    return m_nodes.at(i)->model;
}
bool Server::powered(std::size_t i) const {
    return m_nodes.at(i)->powered;
}

std::string Server::sourceName(SourceId id) const {
    const auto it = m_sourceNames.find(id);
    return it != m_sourceNames.end() ? it->second : "source#" + std::to_string(id);
}

std::string Server::tag(std::size_t i, const char* what, SourceId from) const {
    // "RX" for the single module, "M2 RX" on a bus; "RX tcp#1" from a network client.
    std::string t = m_bus ? "M" + std::to_string(i + 1) + " " + what : std::string(what);
    if (from != kLineSource) t += " " + sourceName(from);
    return t;
}

void Server::addSource(SourceId id, const std::string& name) {
    m_sourceNames[id] = name;
    m_gone.erase(id);
}

void Server::removeSource(SourceId id) {
    if (id == kLineSource) return;
    for (auto& n : m_nodes) n->inputs.erase(id);
    // Its name is kept while replies to it are still on the line, for the traffic log.
    if (queuedFor(id) > 0) {
        m_gone.insert(id);
    } else {
        m_sourceNames.erase(id);
    }
}

std::size_t Server::queuedFor(SourceId id) const {
    return static_cast<std::size_t>(
        std::count_if(m_out.begin(), m_out.end(), [id](const Outgoing& o) { return o.to == id; }));
}

bool Server::busyFor(SourceId id) const {
    for (const Outgoing& o : m_out) {
        if (o.to == id) return true;
    }
    for (const auto& n : m_nodes) {
        const auto it = n->inputs.find(id);
        if (it != n->inputs.end() && it->second.frames.awaitingSilence()) return true;
    }
    return false;
}

PeerLine Server::networkPeer() const {
    const LineSettings line = m_bus ? m_opts.modules[0].line : m_nodes[0]->model.activeLine();
    PeerLine p;
    p.rate = static_cast<std::uint32_t>(line.rate());
    p.twoStopBits = line.twoStopBits();
    return p;
}

std::string Server::stateJson(std::uint64_t nowUs) const {
    const std::uint64_t ms = modelMs(nowUs);
    if (!m_bus) return StateJson(m_nodes[0]->model, ms);
    std::vector<BusModuleState> modules;
    for (const auto& n : m_nodes) modules.push_back({&n->model, n->powered});
    return BusStateJson(modules, ms);
}

std::uint64_t Server::idleUs(const Node& n) const {
    // The RTU rule ends a frame after 3.5 quiet characters; a pty delivers a frame in one
    // piece, so allow more for a busy machine.
    return std::max<std::uint64_t>(WireTimeUs(n.model.activeLine(), 4), 10'000);
}

void Server::logDiscarded(std::size_t i, Input& in, SourceId from) {
    const Bytes junk = in.frames.takeDiscarded();
    if (!junk.empty()) m_events.traffic(tag(i, "??", from), junk);
}

void Server::receive(const std::uint8_t* data, std::size_t n, std::uint64_t now,
                     const std::optional<PeerLine>& peer, SourceId from) {
    if (n == 0) return;
    bool heard = false;
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        Node& node = *m_nodes[i];
        // A module that is off hears nothing; at another rate or frame format a real module
        // hears only noise.
        if (!node.powered) continue;
        Input& in = node.inputs[from];
        if (!peer || !PeerMatches(*peer, node.model.activeLine())) {
            in.frames.clear();
            continue;
        }
        heard = true;
        if (in.frames.pending() == 0) in.rxStartUs = now;
        in.frames.push(data, n);
        in.lastRxUs = now;
        while (auto frame = in.frames.next()) {
            const std::uint64_t frameEnd =
                in.rxStartUs + WireTimeUs(node.model.activeLine(), frame->size());
            logDiscarded(i, in, from);
            onFrame(i, in, *frame, now, from);
            // A frame that followed on the heels of this one started on the wire where this
            // one ended, not when its bytes were read.
            if (in.frames.pending() > 0) in.rxStartUs = std::max(now, frameEnd);
        }
    }
    if (heard) {
        m_lastMismatch.clear();
        return;
    }
    const std::string why = peer ? "the line is at " + std::to_string(peer->rate) + " baud, " +
                                       (peer->twoStopBits ? "2" : "1") + " stop bit(s)" +
                                       (peer->echo ? ", echo on" : "")
                                 : "the line settings cannot be read";
    m_events.trafficNote("ignored " + std::to_string(n) + " bytes: " + why);
    if (why != m_lastMismatch) {
        if (m_bus) {
            m_events.message("ignoring bytes: " + why +
                             "; no module that is on is at that setting");
        } else {
            m_events.message("ignoring bytes: " + why + "; the module is at " +
                             DescribeLine(m_nodes[0]->model.activeLine()));
        }
        m_lastMismatch = why;
    }
}

void Server::onFrame(std::size_t i, Input& in, const Bytes& frame, std::uint64_t now,
                     SourceId from) {
    Node& node = *m_nodes[i];
    m_events.traffic(tag(i, "RX", from), frame);
    const LineSettings line = node.model.activeLine();
    // A module tells a frame from the one before by 3.5 characters of quiet between them (the
    // one that sent it knows where its own frame ended); a request to it that comes sooner
    // after another module's answer reads, on a real line, as the tail of that answer.
    if (from == kLineSource && node.model.addressedBy(frame[0]) && m_answerEndUs &&
        m_answerFrom != static_cast<int>(i) &&
        in.rxStartUs < *m_answerEndUs + DefaultTurnaroundUs(line)) {
        char note[128];
        std::snprintf(
            note, sizeof note,
            " %.1f ms after the answer before: less than 3.5 characters (%.1f ms) of "
            "quiet",
            (static_cast<double>(in.rxStartUs) - static_cast<double>(*m_answerEndUs)) / 1000.0,
            static_cast<double>(DefaultTurnaroundUs(line)) / 1000.0);
        m_events.trafficNote(tag(i, "request", from) + note);
    }
    const std::uint64_t changes = node.model.changeCount();
    // On a real line the request's last byte arrives its wire time after the first.
    const std::uint64_t requestEnd = std::max(now, in.rxStartUs + WireTimeUs(line, frame.size()));
    const auto reply = node.model.handle(frame, modelMs(now));
    const std::uint64_t turnaround = m_opts.turnaroundUs.value_or(DefaultTurnaroundUs(line));
    const std::uint64_t dropsBefore = node.shaper.dropped();
    for (Burst& b : node.shaper.shape(frame, reply, line, turnaround)) {
        queue({from, std::move(b.bytes), b.paced ? requestEnd + b.startUs : now, b.paced,
               CharTimeUs(line), 0, static_cast<int>(i)});
    }
    if (node.shaper.dropped() != dropsBefore) m_events.trafficNote(tag(i, "reply dropped", from));
    if (node.model.changeCount() != changes) m_events.stateChanged();
    if (!(node.model.activeLine() == line)) {
        const std::string who = m_bus ? "module " + std::to_string(i + 1) + " " : "";
        const std::string now_at = who + "now at " + DescribeLine(node.model.activeLine());
        m_events.trafficNote(now_at);
        m_events.message(now_at);
    }
}

void Server::queue(Outgoing o) {
    // The echo is the line's, not a module's: a request comes back once, however many
    // modules hear it.
    if (!o.paced && std::any_of(m_out.begin(), m_out.end(), [&o](const Outgoing& q) {
            return !q.paced && q.sent == 0 && q.to == o.to && q.dueUs == o.dueUs &&
                   q.bytes == o.bytes;
        }))
        return;
    // Modules that answer the same request (a broadcast) start together and drive the line at
    // once: a receiver sees each bit low where any of them drives it low, so equal replies
    // stay equal and different ones arrive garbled.
    for (Outgoing& q : m_out) {
        if (q.sent != 0 || !q.paced || !o.paced || q.to != o.to || q.dueUs != o.dueUs ||
            q.charUs != o.charUs)
            continue;
        if (o.bytes.size() > q.bytes.size()) q.bytes.resize(o.bytes.size(), 0xFF);
        for (std::size_t k = 0; k < o.bytes.size(); ++k) q.bytes[k] &= o.bytes[k];
        if (q.module != o.module) q.module = kSeveral;
        return;
    }
    m_out.push_back(std::move(o));
}

std::vector<Server::Output> Server::poll(std::uint64_t now) {
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        Node& node = *m_nodes[i];
        for (auto& [from, in] : node.inputs) {
            if (in.frames.awaitingSilence() && now - in.lastRxUs >= idleUs(node)) {
                for (const Bytes& frame : in.frames.flushIdle()) {
                    logDiscarded(i, in, from);
                    onFrame(i, in, frame, now, from);
                }
                logDiscarded(i, in, from);
            }
        }
    }
    std::vector<Output> out;
    while (!m_out.empty()) {
        Outgoing& o = m_out.front();
        if (now < o.dueUs) break;
        // A byte is handed over once all its bits would have crossed the line.
        const std::size_t due =
            o.paced ? std::min<std::size_t>(o.bytes.size(), (now - o.dueUs) / o.charUs)
                    : o.bytes.size();
        if (due > o.sent) {
            out.push_back({o.to,
                           Bytes(o.bytes.begin() + static_cast<long>(o.sent),
                                 o.bytes.begin() + static_cast<long>(due)),
                           o.paced ? o.dueUs + due * o.charUs : o.dueUs, due == o.bytes.size()});
            o.sent = due;
        }
        if (o.sent < o.bytes.size()) break;
        if (o.to == kLineSource) {
            m_events.traffic(m_listening ? "TX" : "TX (nobody listening)", o.bytes);
        } else {
            m_events.traffic("TX " + sourceName(o.to) + (m_gone.count(o.to) ? " (gone)" : ""),
                             o.bytes);
        }
        const std::uint64_t endUs = o.paced ? o.dueUs + o.bytes.size() * o.charUs : now;
        if (o.to == kLineSource) {
            m_answerEndUs = endUs;
            m_answerFrom = o.module;
        }
        const SourceId to = o.to;
        m_out.pop_front();
        if (m_gone.count(to) && queuedFor(to) == 0) {
            m_gone.erase(to);
            m_sourceNames.erase(to);
        }
        if (!m_out.empty()) m_out.front().dueUs = std::max(m_out.front().dueUs, endUs);
    }
    return out;
}

std::optional<std::uint64_t> Server::nextWakeUs() const {
    std::optional<std::uint64_t> wake;
    auto earliest = [&wake](std::uint64_t t) { wake = wake ? std::min(*wake, t) : t; };
    if (!m_out.empty()) {
        const Outgoing& o = m_out.front();
        earliest(o.paced ? o.dueUs + (o.sent + 1) * o.charUs : o.dueUs);
    }
    for (const auto& n : m_nodes) {
        for (const auto& [from, in] : n->inputs) {
            if (in.frames.awaitingSilence()) earliest(in.lastRxUs + idleUs(*n));
        }
    }
    return wake;
}

void Server::power(const PowerCommand& c, std::uint64_t now) {
    Node& node = *m_nodes[c.module - 1];
    const std::string who = "module " + std::to_string(c.module);
    if (c.kind == PowerCommand::Off) {
        node.powered = false;
        node.clearInputs();
    } else {
        // Power-up: the stored settings take effect and the reset window opens again.
        node.powered = true;
        node.clearInputs();
        node.model.restart(modelMs(now));
    }
    const std::string what = c.kind == PowerCommand::Off
                                 ? who + " off"
                                 : who + " on at " + DescribeLine(node.model.activeLine());
    m_events.trafficNote(what);
    m_events.message(what);
    m_events.stateChanged();
}

void Server::control(const std::string& text, std::uint64_t now) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return;
    std::string error;
    if (const auto c = ParsePowerCommand(line, m_nodes.size(), error)) {
        power(*c, now);
    } else {
        m_events.message("control: " + error);
    }
}

}  // namespace kv52::sim
