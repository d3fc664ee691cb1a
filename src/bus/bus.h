// Many modules on one line: the bus scan and the commissioning of one module, as step machines
// (steps.h) over the serial library with injected time. Progress and results are values; what
// a user reads is the front end's wording. The waits that decide a scan's speed live here
// (AutoTimeout), so they are tested in virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/line.h"
#include "bus/steps.h"
#include "module/command_values.h"
#include "module/register_map.h"
#include "serial/sio_net.h"

namespace kv52::bus {

// The wait for a reply. Fixed when the user gives one; otherwise (auto) the wire time of the
// request, plus 3.5 characters (the earliest a module may answer), plus a margin. The margin
// starts wide enough for a USB adapter's latency and narrows to what the modules that answer
// actually take beyond the minimum; bytes that arrive after a wait ended widen it again.
class AutoTimeout {
  public:
    // Covers a USB adapter that holds received bytes up to 16 ms before passing them on.
    static constexpr double kAdapterMarginMs = 20;
    // Never less than this above the slowest turnaround seen: room for a module's and the
    // machine's jitter (the blocking engine sees a first byte within 0.1 ms; a driver that
    // looks less often measures its own lateness into the turnaround). An answer later than
    // the wait widens it again.
    static constexpr double kSlackMs = 0.5;

    explicit AutoTimeout(std::optional<std::uint32_t> fixedMs = std::nullopt)
        : m_fixedMs(fixedMs) {}

    bool isAuto() const { return !m_fixedMs; }
    double marginMs() const { return m_marginMs; }
    double widestMarginMs() const { return m_widestMarginMs; }
    std::uint32_t timeoutMs(const LineSettings& line, std::size_t requestBytes) const;
    // The same wait to the microsecond (timeoutMs is its round-up); 0 for a fixed time-out.
    std::uint32_t timeoutUs(const LineSettings& line, std::size_t requestBytes) const;
    // The wait before anything has been learnt (or the fixed one).
    std::uint32_t widestMs(const LineSettings& line, std::size_t requestBytes) const;
    // An answer's first byte came `firstByteMs` after the request was handed to the port.
    void observe(const LineSettings& line, std::size_t requestBytes, double firstByteMs);
    // An answer's first byte came `firstByteMs` at most after the request (it was seen late:
    // the driver was held up): the wait may narrow to it, but no later wait is held to it.
    void observeAtMost(const LineSettings& line, std::size_t requestBytes, double firstByteMs);
    // Bytes came after a wait had ended: the margin was too narrow.
    void widen();
    // A network line: its round trip and a server's buffering widen the margin until answers
    // show how late they come through it (the turnaround they show includes the network's);
    // a round trip's jitter, and a gateway's own wait for the module before it answers, stay
    // on top of every automatic wait.
    void allowNetwork(const NetLineInfo& line);

  private:
    std::optional<std::uint32_t> m_fixedMs;
    std::uint32_t m_networkMs = 0;
    double m_widestMarginMs = kAdapterMarginMs;
    double m_marginMs = kAdapterMarginMs;
    double m_slowestExcessMs = 0;
};

// One line setting of a search: rate and stop bits (the parity is the user's).
struct BusSetting {
    long baud = 9600;
    int stopBits = 1;
};

// The rates of the module's own list that the serial line can run, in list order.
std::vector<long> ModuleRates();

// The line to the modules: settings switched in place, each exchange timed by AutoTimeout.
// Its step machines ask their exchanges through steps(); a driver on lib() answers them.
class BusLine {
  public:
    BusLine(ISerialLib& lib, ITickCounter& ticks, int port, AutoTimeout& timing,
            TraceFn verbose = {});
    ~BusLine();
    BusLine(const BusLine&) = delete;
    BusLine& operator=(const BusLine&) = delete;

    // The port as the driver must use it: it notes when the first byte of each answer comes.
    ISerialLib& lib();
    int port() const { return m_port; }
    Steps& steps() { return m_steps; }
    ITickCounter& ticks() { return m_ticks; }

    // Switches the open port to `line`; false when the port refuses.
    bool setLine(const LineSettings& line);
    const LineSettings& line() const { return m_line; }
    const AutoTimeout& timing() const { return m_timing; }

    // One request (payload without CRC), `attempts` times at most while nothing usable comes;
    // `extraMs` on top of the timing's wait.
    Task<Reply> exchange(Bytes payload, int attempts = 1, std::uint32_t extraMs = 0);
    // True when bytes came back to the last exchange (a reply, an exception, garbage).
    bool heard() const { return m_firstByte.has_value(); }
    // Bytes of an earlier exchange that came after its wait had ended (the margin has been
    // widened already), since the last call; with the station of a whole frame among them.
    struct Late {
        bool seen = false;
        std::optional<int> station;
    };
    Late takeLate() { return std::exchange(m_late, Late{}); }
    bool lateSeen() const { return m_late.seen; }
    // Listens a while for stray bytes after the last exchange; true when some came (they
    // count as late bytes).
    Task<bool> strayBytesAfterLast();
    // An answer went missing: the margin is too narrow.
    void widenWait() { m_timing.widen(); }

  private:
    class Timed;
    void traced(TraceKind kind, const Bytes& bytes);
    // What the port holds now (bounded, so a line that never stops cannot hold the scan).
    Bytes readWaiting();

    std::unique_ptr<Timed> m_timed;
    ITickCounter& m_ticks;
    int m_port;
    AutoTimeout& m_timing;
    TraceFn m_verbose;
    Steps m_steps;
    LineSettings m_line;
    std::optional<double> m_firstByte;
    Late m_late;
    bool m_sent = false;     // of the exchange under way
    bool m_lateNow = false;  // of the exchange under way
    Bytes m_lastPayload;  // of the last exchange: a request asked again, the last one's length
};

// The module-wide block (station, baud index, module temperature, ID, stop index, parity
// index) of `station`: what the bus reads to know a module.
Bytes BlockRequest(int station);

// --- bus scan ---

struct ScanPlan {
    int first = regs::kStationMin;
    int last = regs::kStationMax;
    std::vector<long> bauds;  // in order
    bool baudsNamed = false;  // the rates were named: swept whatever address 0 says
    std::vector<int> stops;   // 1 and/or 2
    int namedStop = 1;        // the stop bits of the settings swept without a roll call
    Parity parity = Parity::None;
    // false: no roll call at address 0 (a gateway drops unit 0); every setting is swept.
    bool rollCall = true;
};

struct FoundModule {
    int station = 0;
    LineSettings line;                 // where it answered
    std::vector<std::uint16_t> block;  // station, baud, module temp, ID, stop, parity
    bool collision = false;            // replies failed the CRC or disagreed
};

struct ScanProgress {
    LineSettings line;
    int station = 0;  // 0: the roll call at address 0
    int found = 0;    // modules found so far (collisions not counted)
};

struct ScanResult {
    std::vector<FoundModule> found;  // by rate, then station
    bool complete = true;            // false when interrupted
    std::vector<BusSetting> swept;
    ScanProgress stoppedAt;  // where an interruption came
    int portError = 0;       // a failed sio call ended the scan
};

struct ScanObserver {
    std::function<bool()> interrupted;  // asked before every step; true ends the scan
    std::function<void(const ScanProgress&)> progress;
    std::function<void(const FoundModule&)> found;  // a module or a collision, as found
};

// Every setting of the plan is called at address 0 once (every module answers a read there);
// settings that answered, and the named ones, are then read station by station.
Task<ScanResult> ScanBus(BusLine& bus, ScanPlan plan, ScanObserver observer);

// --- commission ---

struct CommissionTarget {
    int station = 1;
    LineSettings line;
};

// Register writes that take the module-wide block `current` to the target, by the write
// planner: only the registers that differ, neighbours in one 0x10 frame. Payloads for
// `station`, without CRC.
std::vector<Bytes> PlanLineWrites(std::uint8_t station, const std::vector<std::uint16_t>& current,
                                  const CommissionTarget& target);

// Commissioning is no race once the module is found: every exchange that configures it waits
// this much longer than a scan would, and is tried three times.
inline constexpr std::uint32_t kConfigureExtraMs = 100;
inline constexpr int kConfigureAttempts = 3;

// What answered the roll call at one setting: a module (its block read at address 0) or
// several at once (replies that fail the CRC or disagree).
struct RollCallAnswer {
    LineSettings line;
    bool collision = false;
    std::vector<std::uint16_t> block;  // without a collision
};

// What commissioning tells while it works.
struct CommissionEvent {
    enum Kind {
        AnswersAt,           // a module answers at `line` as `station`: it is set directly
        PowerUpsNeeded,      // `count` power-ups are needed to try every setting
        SwitchOn,            // resets go out at `settings` for `waitMs`; group 0 is the first
        ResetTaken,          // the module took the reset at `line`: station 1, 9600 8N1
        AnswersAfterWindow,  // refused the reset at `line`, answers as `station`
        NoEchoInGroup,       // nothing took the reset at `settings`; the next group follows
        Restarting,          // the module restarts at the target's station and line
    } kind = AnswersAt;
    LineSettings line;
    int station = 0;
    int count = 0;
    std::size_t group = 0;
    std::vector<BusSetting> settings;
    std::uint32_t waitMs = 0;
};

struct CommissionOptions {
    std::uint32_t waitMs = 30000;  // for the module to appear after the prompt
    // The most one power-up is trusted to take for resets (the window is 2 s, the module
    // needs some of it to start).
    std::uint32_t windowBudgetMs = 1500;
    std::function<bool()> interrupted = [] { return false; };
    std::function<void(const CommissionEvent&)> report;
    // Writes a profile at the module's present station (the line is set); empty: none.
    std::function<Task<Reply>(BusLine&, std::uint8_t station)> applyProfile;
    // The values the module takes in its restart and communication-reset registers.
    regs::CommandValues commands;
};

struct CommissionResult {
    enum Kind {
        Done,
        StationTaken,    // the target station answers already at the target line
        SeveralModules,  // the roll call found more than the one new module: nothing written
        NoModule,        // nothing answered within the wait
        WindowMissed,    // a module is on but refused the reset and could not be read
        NotConfirmed,    // it did not answer at its new settings
        Failed,          // a write was refused or answered badly, or the port failed
        Interrupted,
    } kind = Done;
    // Where Failed came.
    enum Step {
        None,
        PortRefused,    // the port refused `line`
        ReadingLine,    // the check that the target station is free
        ReadingModule,  // at `line`, before writing
        ApplyingProfile,
        WritingLine,
        RestartingModule,
        Confirming,
        SendingReset,
    } step = None;
    LineSettings line;                    // Failed at PortRefused/ReadingModule; WindowMissed
    Reply reply;                          // Failed: the verdict; NotConfirmed: the last failure
    bool heldOther = false;               // NotConfirmed: it answered with other settings last
    bool answeredOnce = false;            // NotConfirmed: any verdict came (else no reply at all)
    std::vector<std::uint16_t> block;     // at the new settings (Done) or of the taken station
    std::vector<RollCallAnswer> modules;  // SeveralModules: what the roll call found
    std::uint32_t waitMs = 0;             // NoModule
    int portError = 0;
};

// Settings in the order resets and address-0 probes go out, grouped so each group fits in one
// power-up (its resets take at most `budgetMs` in all).
std::vector<std::vector<BusSetting>> ResetGroups(const std::vector<long>& rates,
                                                 const AutoTimeout& timing, Parity parity,
                                                 std::uint32_t budgetMs);

// Commissioning exists for the one new module that is switched on: a roll call at every
// setting finds it by its module-wide block read at address 0 (its station is the block's
// first word); more than one module found (at two settings, or a collision at one) is
// refused with nothing written. No module: the communication reset at every setting while the
// user switches it on.
Task<CommissionResult> Commission(BusLine& bus, CommissionTarget target, CommissionOptions options);

}  // namespace kv52::bus
