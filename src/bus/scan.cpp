#include "bus/scan.h"

#include <algorithm>

#include "module/module_block.h"
#include "rtu/rtu.h"

namespace kv52::bus {

namespace {

constexpr int kReadings = 5;
constexpr std::size_t kIdInBlock = regs::BlockIndex(regs::kRandomId);

struct Probe {
    enum Kind { Nothing, Module, Collision } kind = Nothing;
    std::vector<std::uint16_t> block;
    int portError = 0;
};

// An answer counts when a second reading agrees with it. That reading asks for the random ID
// alone: two modules at one address hold the same station and line settings and differ in
// their IDs (and the live temperature), so their answers garble in the ID's bytes whether the
// whole block is asked or the ID only, and the shorter answer leaves the line sooner. Up to
// five readings are taken; an address where bytes came at least twice but never an answer and
// its agreeing ID is a collision. Bytes that came once only were stray (a late answer of a
// neighbour, noise).
Task<Probe> ProbeStation(BusLine& bus, int station) {
    Probe p;
    std::optional<std::vector<std::uint16_t>> block;  // the last whole answer, to confirm
    int heard = 0;
    bool garbled = false;
    for (int reading = 0; reading < kReadings; ++reading) {
        const bool confirming = block.has_value();
        // A named request: the compiler mishandles a temporary chosen by ?: in a co_await.
        Bytes request = confirming ? rtu::ReadHoldingRequest(static_cast<std::uint8_t>(station),
                                                             regs::kRandomId, 1)
                                   : BlockRequest(station);
        const Reply r = co_await bus.exchange(std::move(request));
        if (r.outcome == Outcome::PortError) {
            p.portError = SIO_IOERROR;
            co_return p;
        }
        // Silence after an answer: the answer came too late or was lost; the wait widens and
        // it breaks nothing.
        if (!bus.heard()) {
            if (reading == 0) co_return p;
            bus.widenWait();
            continue;
        }
        ++heard;
        std::optional<std::vector<std::uint16_t>> words;
        if (r.outcome == Outcome::Ok) words = rtu::ReplyWords(r.frame);
        if (r.outcome == Outcome::Exception) co_return p;  // something else answers there
        if (!words) {
            garbled = true;  // bad bytes: the answer is asked again as it was
        } else if (!confirming) {
            if (words->size() == regs::kModuleBlockCount)
                block = words;
            else
                garbled = true;
        } else if (words->size() == 1 && (*words)[0] == (*block)[kIdInBlock]) {
            p.kind = Probe::Module;
            p.block = *block;
            co_return p;
        } else {
            garbled = true;  // another ID: two answers that differ; the block is asked again
            block.reset();
        }
    }
    // Bytes of an earlier station that came late are no collision here: the sweep steps back.
    if (heard >= 2 && garbled && !bus.lateSeen()) p.kind = Probe::Collision;
    co_return p;
}

constexpr int kMaxStepsBack = 8;
constexpr std::uint32_t kRollCallExtraMs = 100;

bool Known(const std::vector<FoundModule>& found, int station, long baud) {
    return std::any_of(found.begin(), found.end(), [&](const FoundModule& m) {
        return m.station == station && m.line.baud == baud;
    });
}

}  // namespace

Task<ScanResult> ScanBus(BusLine& bus, ScanPlan plan, ScanObserver observer) {
    ScanResult result;
    const auto lineOf = [&plan](const BusSetting& s) {
        return LineSettings{s.baud, plan.parity, s.stopBits};
    };
    const auto interrupted = [&observer] { return observer.interrupted && observer.interrupted(); };
    const auto modules = [&result] {
        return static_cast<int>(std::count_if(result.found.begin(), result.found.end(),
                                              [](const FoundModule& m) { return !m.collision; }));
    };
    const auto progress = [&](const LineSettings& line, int station) {
        if (observer.progress) observer.progress({line, station, modules()});
    };
    const auto stop = [&](const LineSettings& line, int station) {
        result.complete = false;
        result.stoppedAt = {line, station, modules()};
    };

    // The roll call: every module that hears a setting answers address 0.
    std::vector<BusSetting> sweep;
    for (const long baud : plan.bauds) {
        for (const int stopBits : plan.stops) {
            const BusSetting s{baud, stopBits};
            const LineSettings line = lineOf(s);
            if (interrupted()) {
                stop(line, 0);
                co_return result;
            }
            if (!bus.setLine(line)) {
                result.portError = SIO_FAIL;
                co_return result;
            }
            progress(line, 0);
            if (!plan.rollCall) {
                if (stopBits == plan.namedStop) sweep.push_back(s);
                continue;
            }
            // A second call only when the first met silence: garbled replies are an answer.
            bool heard = false;
            for (int call = 0; call < 2 && !heard; ++call) {
                // A whole rate hangs on it: the second call waits longer.
                const Reply r = co_await bus.exchange(BlockRequest(regs::kBroadcastStation), 1,
                                                      call ? kRollCallExtraMs : 0);
                if (r.outcome == Outcome::PortError) {
                    result.portError = SIO_IOERROR;
                    co_return result;
                }
                heard = bus.heard();
            }
            if (heard || (plan.baudsNamed && stopBits == plan.namedStop)) sweep.push_back(s);
        }
    }

    for (const BusSetting& s : sweep) {
        const LineSettings line = lineOf(s);
        if (!bus.setLine(line)) {
            result.portError = SIO_FAIL;
            co_return result;
        }
        result.swept.push_back(s);
        // Bytes after a wait had ended are most likely the previous station answering late:
        // the margin has been widened, and the sweep steps back to ask it again (a bounded
        // number of times, so a noisy line cannot hold the scan).
        int stepsBack = 0;
        bus.takeLate();  // what the roll call left belongs to no station
        for (int station = plan.first; station <= plan.last; ++station) {
            if (interrupted()) {
                stop(line, station);
                co_return result;
            }
            progress(line, station);
            if (!Known(result.found, station, s.baud)) {
                const Probe p = co_await ProbeStation(bus, station);
                if (p.portError) {
                    result.portError = p.portError;
                    co_return result;
                }
                if (p.kind == Probe::Module || p.kind == Probe::Collision) {
                    result.found.push_back({station, line, p.block, p.kind == Probe::Collision});
                    if (observer.found) observer.found(result.found.back());
                }
            }
            BusLine::Late late = bus.takeLate();
            // The last station has no next one to see its late answer.
            bool stray = false;
            // An answer heard in time, or a gateway's word of silence, leaves nothing to come.
            if (!late.seen && station == plan.last && !bus.heard() && !bus.gatewaySilence())
                stray = co_await bus.strayBytesAfterLast();
            if (stray) late = bus.takeLate();
            if (late.seen && stepsBack < kMaxStepsBack) {
                ++stepsBack;
                // Back to the station whose frame came late, else the one before.
                const int back =
                    late.station && *late.station >= plan.first && *late.station <= station
                        ? *late.station
                        : std::max(plan.first, stray ? station : station - 1);
                station = back - 1;  // the loop's ++ asks `back` next
            }
        }
    }
    std::stable_sort(
        result.found.begin(), result.found.end(), [](const FoundModule& a, const FoundModule& b) {
            return a.line.baud != b.line.baud ? a.line.baud < b.line.baud : a.station < b.station;
        });
    co_return result;
}

}  // namespace kv52::bus
