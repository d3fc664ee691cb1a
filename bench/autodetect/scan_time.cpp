// How long a full automatic search takes, in virtual time, next to the sum of the nominal
// waits of the trials it ran: 300 ms before the first trial, each trial's reply wait (none for a
// port that does not open or a rate the link lacks), 10 ms between trials, and 300 ms from the
// link's report to the reply step. Whatever the total exceeds that sum by is time spent waiting
// for the link to report a reply that was already arriving, which may be at most the link's
// reporting delay per trial that received bytes.
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "mainform/auto_comm.h"
#include "codec/codec.h"
#include "platform/virtual_time.h"
#include "serial/comm.h"
#include "serial/sio_fake.h"

using namespace kv52;

namespace {

// A poll to read the last byte, then more than the 100 ms silence limit in 50 ms polls.
constexpr std::uint64_t kLinkReportDelayMs = 50 + 150;

struct Scenario {
    const char* name;
    std::set<int> openable;
    int modulePort;  // 0: no module
    long moduleRate;
    std::uint32_t moduleDelayMs;
};

struct Result {
    std::uint64_t totalMs = 0;
    std::uint64_t nominalMs = 0;
    int trials = 0;
    int trialsWithBytes = 0;
    bool found = false;
    int port = 0;
    int rate = 0;
    double cpuMs = 0;
};

Result Run(const Scenario& s) {
    VirtualClock clock;
    FakeSerialLib lib(&clock);
    lib.setOpenable(s.openable);
    auto poll = clock.makeTimer();
    auto timer = clock.makeTimer();
    cComm comm(lib, clock);
    comm.InitObject(*poll);
    const Bytes reply = codec::AppendCRC({0x01, 0x03, 0x0A, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5});
    lib.onWrite = [&](int port, const Bytes&) {
        if (port == s.modulePort && lib.rateOf(port) == s.moduleRate)
            lib.queueIncoming(port, reply, clock.GetTickCount() + s.moduleDelayMs);
    };

    Result r;
    bool done = false;
    std::uint64_t trialStart = 0;
    cAutoComm ac(clock);
    const Bytes probe = codec::AppendCRC({0x00, 0x03, 0x00, 0x00, 0x00, 0x05});
    ac.StartDetect.subscribe([&](int, int) {
        ++r.trials;
        trialStart = clock.now();
        r.nominalMs += cAutoComm::kGapMs;
    });
    ac.EndDetect.subscribe([&](int, int rate, bool) {
        // A trial that ends in the tick it began never opened its port: no wait.
        if (clock.now() != trialStart) r.nominalMs += static_cast<std::uint64_t>(cAutoComm::ReplyWait(probe.size(), rate));
    });
    ac.RecvData.subscribe([&](Bytes&, bool&) {
        r.found = true;
        r.port = ac.ComPort();
        r.rate = ac.Baudrate();
        r.nominalMs += cAutoComm::kReportDelayMs;
    });
    ac.AllOK.subscribe([&] { done = true; });
    comm.OnComm.subscribe([&] { ++r.trialsWithBytes; });

    const auto cpu0 = std::chrono::steady_clock::now();
    ac.InitComm(comm, *timer, probe);
    ac.StartAutoDetect();
    clock.advanceUntil([&] { return done; }, 3600 * 1000, 1);
    r.cpuMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cpu0).count();
    r.totalMs = clock.now();
    // The first trial begins after the start delay instead of a gap; no gap follows the reply.
    r.nominalMs += cAutoComm::kStartDelayMs - cAutoComm::kGapMs;
    if (!r.found) r.nominalMs += cAutoComm::kGapMs;  // the step that finds port 17
    return r;
}

}  // namespace

int main() {
    std::set<int> allSixteen;
    for (int p = 1; p <= 16; ++p) allSixteen.insert(p);
    const std::vector<Scenario> scenarios{
        {"ports 1-16, COM1 silent, module on COM3 at 19200", {1, 3}, 3, 19200, 5},
        {"ports 1-16, COM1 silent, module on COM3 at 115200", {1, 3}, 3, 115200, 5},
        {"ports 1-16, COM1 silent, no module", {1}, 0, 0, 0},
        {"ports 1-16 all silent, no module", allSixteen, 0, 0, 0},
        {"ports 1-16 all silent, module on COM16 at 115200", allSixteen, 16, 115200, 5},
    };
    std::printf("%-52s %7s %10s %10s %8s %12s %10s %8s\n", "scenario", "trials", "total ms", "nominal ms",
                "extra", "with bytes", "allowed", "cpu ms");
    int failures = 0;
    for (const auto& s : scenarios) {
        const Result r = Run(s);
        const std::uint64_t extra = r.totalMs - r.nominalMs;
        const std::uint64_t allowed = static_cast<std::uint64_t>(r.trialsWithBytes) * kLinkReportDelayMs;
        std::printf("%-52s %7d %10llu %10llu %8llu %12d %10llu %8.2f", s.name, r.trials,
                    static_cast<unsigned long long>(r.totalMs), static_cast<unsigned long long>(r.nominalMs),
                    static_cast<unsigned long long>(extra), r.trialsWithBytes,
                    static_cast<unsigned long long>(allowed), r.cpuMs);
        if (r.found) std::printf("   found COM%d at %d", r.port, r.rate);
        std::printf("\n");
        if (extra > allowed || r.totalMs < r.nominalMs) ++failures;
    }
    std::printf("link reporting delay per trial with bytes: %llu ms\n",
                static_cast<unsigned long long>(kLinkReportDelayMs));
    return failures == 0 ? 0 : 1;
}
