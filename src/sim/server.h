// The simulator's server: the modules on one line, which of them hears a frame, when and how
// their replies go out, how replies of several modules answering at once mix on the line, and
// the power switch of each module. No file descriptors and no clock of its own: bytes come in
// with their arrival time, bytes go out with the time they are due, control lines come in as
// text, and the caller says what time it is whenever it asks for output. The program kv52-sim
// is a thin shell around it (pseudo-terminal, control pipe, state and traffic files, signals);
// tests drive it in virtual time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "sim/frame_stream.h"
#include "sim/module_model.h"
#include "sim/reply_shaper.h"
#include "sim/sim_options.h"

namespace kv52::sim {

// Line settings as the program at the other end set them on its side of the line.
struct PeerLine {
    std::uint32_t rate = 0;
    bool twoStopBits = false;
    bool parity = false;
    bool oddParity = false;
    bool echo = false;  // the terminal would echo the module's bytes back to it
};

// Who sent a request and so receives its replies: the serial line, or a network client with a
// number of its own. Every reply carries the number of the source whose request it answers.
// The bytes of each source are cut into frames on their own, so two clients sending at once
// never spoil each other's frames; the frames reach the modules one at a time, in the order
// they completed, and the replies go out one after another.
using SourceId = std::uint32_t;
inline constexpr SourceId kLineSource = 0;

// What the server reports besides the bytes it sends: the traffic log, lines for the user
// (the program writes them to stderr after "kv52-sim: ") and changes of a module's state.
class ServerEvents {
  public:
    virtual ~ServerEvents() = default;
    // A frame in or out, or bytes given up; tag as in the traffic log ("RX", "M2 TX", "??").
    virtual void traffic(std::string_view tag, const Bytes& bytes) = 0;
    virtual void trafficNote(const std::string& note) = 0;
    virtual void message(const std::string& text) = 0;
    // A stored value, the power or the active line of a module changed.
    virtual void stateChanged() = 0;
};

// One module's line settings in words: "station 1, 9600 baud, parity NONE, stop bits 1.0".
std::string DescribeLine(const LineSettings& line);

// True when a module at l hears the bytes of a peer set up as peer.
bool PeerMatches(const PeerLine& peer, const LineSettings& l);

class Server {
  public:
    // Bytes due on the way out: to the source they answer, due once their last byte has
    // crossed the line.
    struct Output {
        SourceId to = kLineSource;
        Bytes bytes;
        std::uint64_t dueUs = 0;
        bool last = false;  // the last bytes of one burst (a reply, an echo, noise)
    };

    // The modules of opts (one, or a bus of --module), switched on at startUs. The model's
    // own clock counts milliseconds from startUs.
    Server(const SimOptions& opts, ServerEvents& events, std::uint64_t startUs);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Bytes from the line, arrived at nowUs, with the line settings the peer has now (nullopt:
    // they cannot be read, and nobody hears the bytes).
    // Bytes from another source (a network client) likewise, from its own number.
    void receive(const std::uint8_t* data, std::size_t n, std::uint64_t nowUs,
                 const std::optional<PeerLine>& peer, SourceId from = kLineSource);
    void receive(const Bytes& data, std::uint64_t nowUs, const std::optional<PeerLine>& peer,
                 SourceId from = kLineSource) {
        receive(data.data(), data.size(), nowUs, peer, from);
    }

    // A source other than the line: its name in the traffic log ("tcp#1": "RX tcp#1").
    void addSource(SourceId id, const std::string& name);
    // The source has gone (a client closed): what it sent of an unfinished frame is
    // forgotten; replies already on the line still take their time there, and reach nobody.
    void removeSource(SourceId id);
    // Whether a frame of the source is still being received or handled, or bytes due to it
    // are still on their way out.
    bool busyFor(SourceId id) const;
    // How many bursts (replies, echoes, noise) to the source wait on the way out.
    std::size_t queuedFor(SourceId id) const;
    // The line settings a network client is taken to be at: the single module's own active
    // settings (as behind a serial server set to the module's rate); on a bus, the settings
    // the first module starts at (one server port, one rate).
    PeerLine networkPeer() const;

    // One line of the control pipe ("power-off 2"); a line it does not know is reported.
    void control(const std::string& line, std::uint64_t nowUs);

    // Whether anyone reads the line: a reply nobody reads is logged as such.
    void setListening(bool listening) { m_listening = listening; }

    // Ends the frames whose line has been quiet long enough and returns every byte due by
    // nowUs, in order. Call it at nextWakeUs() at the latest.
    std::vector<Output> poll(std::uint64_t nowUs);
    // When poll() has something to do next; nullopt: nothing until new bytes or a command.
    std::optional<std::uint64_t> nextWakeUs() const;

    std::size_t size() const;
    bool isBus() const { return m_bus; }
    const ModuleModel& model(std::size_t i) const;
    bool powered(std::size_t i) const;
    // The JSON snapshot of the state file at nowUs.
    std::string stateJson(std::uint64_t nowUs) const;

  private:
    struct Node;
    struct Input;
    struct Outgoing {
        SourceId to;
        Bytes bytes;
        std::uint64_t dueUs;  // when the first byte starts on the line
        bool paced;
        std::uint64_t charUs;  // line time of one byte
        std::size_t sent = 0;
        int module = kSeveral;  // the module whose answer it is
    };
    static constexpr int kSeveral = -1;  // answers mixed on the line, or no module's

    std::uint64_t modelMs(std::uint64_t us) const { return (us - m_startUs) / 1000; }
    std::string tag(std::size_t i, const char* what, SourceId from) const;
    std::string sourceName(SourceId id) const;
    std::uint64_t idleUs(const Node& n) const;
    void onFrame(std::size_t i, Input& in, const Bytes& frame, std::uint64_t now, SourceId from);
    void logDiscarded(std::size_t i, Input& in, SourceId from);
    void queue(Outgoing o);
    void power(const PowerCommand& c, std::uint64_t now);

    const SimOptions& m_opts;
    ServerEvents& m_events;
    std::uint64_t m_startUs;
    bool m_bus;
    bool m_listening = true;
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::deque<Outgoing> m_out;
    std::string m_lastMismatch;
    std::map<SourceId, std::string> m_sourceNames;
    std::set<SourceId> m_gone;
    // The last answer that left on the line: when its last bit did, and whose it was.
    std::optional<std::uint64_t> m_answerEndUs;
    int m_answerFrom = kSeveral;
};

}  // namespace kv52::sim
