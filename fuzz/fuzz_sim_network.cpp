// kv52-sim's network side: the line and two clients (one sending RTU frames, one Modbus TCP)
// feeding the server at once with any bytes, cut into reads, silences and departures as the
// fuzzer likes. Every reply reaches only a source that exists; every Modbus TCP reply is a
// whole MBAP frame answering a waiting transaction, in the order they were asked; once time
// has passed nothing is left busy and no request is left waiting.
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>

#include "fuzz_check.h"
#include "rtu/mbap.h"
#include "sim/mbap_gateway.h"
#include "sim/server.h"

using namespace kv52;

namespace {

class Quiet final : public sim::ServerEvents {
  public:
    void traffic(std::string_view, const Bytes&) override {}
    void trafficNote(const std::string&) override {}
    void message(const std::string&) override {}
    void stateChanged() override {}
};

constexpr sim::SourceId kRtu = 1;
constexpr sim::SourceId kMbap = 2;

struct Run {
    explicit Run(const sim::SimOptions& opts) : server(opts, events, 0) {
        server.addSource(kRtu, "tcp#1");
        server.addSource(kMbap, "tcp#2");
    }
    Quiet events;
    sim::Server server;
    sim::MbapGateway gateway;
    bool rtuOpen = true;
    bool mbapOpen = true;
    std::deque<std::uint16_t> asked;  // transactions waiting for their reply
    std::vector<std::uint8_t> replies;
    std::vector<std::uint8_t> mirror;  // the client's stream, read as the gateway reads it
    std::uint64_t now = 0;

    void deliver(std::uint64_t until) {
        for (int guard = 0; guard < 100000; ++guard) {
            const auto wake = server.nextWakeUs();
            if (!wake || *wake > until) break;
            now = std::max(now, *wake);
            take(server.poll(now));
        }
        now = std::max(now, until);
        take(server.poll(now));
    }
    void take(const std::vector<sim::Server::Output>& out) {
        for (const auto& o : out) {
            FUZZ_CHECK(o.dueUs <= now);
            FUZZ_CHECK(o.to == sim::kLineSource || o.to == kRtu || o.to == kMbap);
            if (o.to == kMbap && mbapOpen) gateway.fromModules(o.bytes, o.last);
        }
        pump();
    }
    // As the program does: the next request once the one before is settled.
    void pump() {
        while (mbapOpen) {
            const Bytes mb = gateway.take(server.busyFor(kMbap));
            replies.insert(replies.end(), mb.begin(), mb.end());
            rtu::mbap::Frame f;
            while (rtu::mbap::TakeFrame(replies, f) == rtu::mbap::Take::Frame) {
                FUZZ_CHECK(!asked.empty());
                FUZZ_CHECK(f.transaction == asked.front());
                asked.pop_front();
            }
            FUZZ_CHECK(replies.empty());
            if (!gateway.broken().empty()) {
                mbapOpen = false;
                server.removeSource(kMbap);
                return;
            }
            if (server.busyFor(kMbap)) return;
            const auto frame = gateway.nextForModules();
            if (!frame) return;
            FUZZ_CHECK(frame->size() >= 4);
            server.receive(*frame, now, server.networkPeer(), kMbap);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    sim::SimOptions opts;
    opts.model.seed = in.ConsumeIntegral<std::uint8_t>();
    const auto faults = in.ConsumeIntegral<std::uint8_t>();
    opts.faults.echo = faults & 1;
    opts.faults.noiseBytes = (faults >> 1) & 3;
    opts.faults.dropEvery = (faults >> 3) & 3;
    opts.faults.corruptEvery = (faults >> 5) & 3;
    if (faults & 0x80) {
        for (std::uint8_t st : {1, 2}) {
            sim::ModuleSpec m;
            m.line.station = st;
            opts.modules.push_back(m);
        }
    }
    Run run(opts);
    while (in.remaining_bytes() > 0) {
        const auto control = in.ConsumeIntegral<std::uint8_t>();
        const Bytes chunk = in.ConsumeBytes<std::uint8_t>(control & 0x1F);
        switch ((control >> 5) & 3) {
            case 0:
                run.server.receive(chunk, run.now, run.server.networkPeer(), sim::kLineSource);
                break;
            case 1:
                if (run.rtuOpen) run.server.receive(chunk, run.now, run.server.networkPeer(), kRtu);
                break;
            default:
                if (run.mbapOpen) {
                    std::string why;
                    run.gateway.feed(chunk.data(), chunk.size(), why);
                    // The transactions asked, read from the stream as the gateway reads it.
                    run.mirror.insert(run.mirror.end(), chunk.begin(), chunk.end());
                    rtu::mbap::Frame asked;
                    while (rtu::mbap::TakeFrame(run.mirror, asked) == rtu::mbap::Take::Frame) {
                        const std::uint8_t fn = asked.pdu[0];
                        const bool broadcast = asked.unit == 0 && (fn == 0x05 || fn == 0x06 ||
                                                                   fn == 0x0F || fn == 0x10);
                        if (!broadcast) run.asked.push_back(asked.transaction);
                    }
                    run.pump();
                }
                break;
        }
        if (control & 0x80) {
            // A departure now and then: the RTU client goes.
            if (run.rtuOpen && (control & 0x1F) == 0x1F) {
                run.server.removeSource(kRtu);
                run.rtuOpen = false;
            }
            run.deliver(run.now + 20'000);
        }
    }
    // Every request is settled within a second of line time each, at most.
    for (int second = 0; second < 2000; ++second) {
        run.deliver(run.now + 1'000'000);
        if (!run.server.busyFor(kMbap) && (!run.mbapOpen || run.gateway.waiting() == 0)) break;
    }
    run.deliver(run.now + 1'000'000);
    FUZZ_CHECK(!run.server.busyFor(kRtu));
    FUZZ_CHECK(!run.server.busyFor(kMbap));
    if (run.mbapOpen) {
        FUZZ_CHECK(run.gateway.waiting() == 0);
        FUZZ_CHECK(run.asked.empty());
    }
    return 0;
}
