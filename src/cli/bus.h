// Many modules on one line: the bus scan and the commissioning of one module, over the serial
// library with injected time. The waits that decide a scan's speed live here (AutoTimeout), so
// they are tested in virtual time; cmd_bus.cpp only reads the command line and prints.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/line.h"
#include "cli/module.h"
#include "module/register_map.h"

namespace kv52::cli {

// Bit times of one character: start, 8 data bits, parity, stop bits.
int BitsPerChar(const LineSettings& line);
// Milliseconds `bytes` characters take on the wire.
double WireMs(std::size_t bytes, const LineSettings& line);
// The silence that ends a frame: 3.5 characters, 1.75 ms above 19200 bit/s.
double FrameGapMs(const LineSettings& line);
// "9600 8N1", "19200 8E2".
std::string LineText(const LineSettings& line);

// The wait for a reply. Fixed when the user gives --timeout MS; otherwise (auto) the wire time
// of the request, plus 3.5 characters (the earliest a module may answer), plus a margin. The
// margin starts wide enough for a USB adapter's latency and narrows to what the modules that
// answer actually take beyond the minimum; bytes that arrive after a wait ended widen it again.
class AutoTimeout {
  public:
    // Covers a USB adapter that holds received bytes up to 16 ms before passing them on.
    static constexpr double kAdapterMarginMs = 20;
    // Never less than this above the slowest turnaround seen (the tick is 1 ms).
    static constexpr double kSlackMs = 1.0;

    explicit AutoTimeout(std::optional<std::uint32_t> fixedMs = std::nullopt)
        : m_fixedMs(fixedMs) {}

    bool isAuto() const { return !m_fixedMs; }
    double marginMs() const { return m_marginMs; }
    std::uint32_t timeoutMs(const LineSettings& line, std::size_t requestBytes) const;
    // An answer's first byte came `firstByteMs` after the request was handed to the port.
    void observe(const LineSettings& line, std::size_t requestBytes, std::uint32_t firstByteMs);
    // Bytes came after a wait had ended: the margin was too narrow.
    void widen();
    // A network line's round trip and buffering, on top of every automatic wait.
    void allowNetwork(std::uint32_t ms) { m_networkMs = ms; }

  private:
    std::optional<std::uint32_t> m_fixedMs;
    std::uint32_t m_networkMs = 0;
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
class BusLine {
  public:
    BusLine(ISerialLib& lib, ITickCounter& ticks, ISleeper& sleeper, int port, AutoTimeout& timing,
            TraceFn verbose);
    ~BusLine();
    BusLine(const BusLine&) = delete;
    BusLine& operator=(const BusLine&) = delete;

    // Switches the open port to `line`; false when the port refuses.
    bool setLine(const LineSettings& line);
    const LineSettings& line() const { return m_line; }
    const AutoTimeout& timing() const { return m_timing; }

    // One request (payload without CRC), `attempts` times at most while nothing usable comes;
    // `extraMs` on top of the timing's wait.
    Reply exchange(const Bytes& payload, int attempts = 1, std::uint32_t extraMs = 0);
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
    bool strayBytesAfterLast();
    // An answer went missing: the margin is too narrow.
    void widenWait() { m_timing.widen(); }

  private:
    class Timed;
    std::unique_ptr<Timed> m_timed;
    ITickCounter& m_ticks;
    ISleeper& m_sleeper;
    int m_port;
    AutoTimeout& m_timing;
    TraceFn m_verbose;
    LineSettings m_line;
    std::optional<std::uint32_t> m_firstByte;
    Late m_late;
};

// --- bus scan ---

struct ScanPlan {
    int first = regs::kStationMin;
    int last = regs::kStationMax;
    std::vector<long> bauds;  // in order
    bool baudsNamed = false;  // --bauds given: its rates are swept whatever address 0 says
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
    int found = 0;
};

struct ScanResult {
    std::vector<FoundModule> found;
    bool complete = true;  // false when interrupted
    std::vector<BusSetting> swept;
    std::string stoppedAt;  // where an interruption came
    int portError = 0;      // a failed sio call ended the scan
};

// Every setting of the plan is called at address 0 once (every module answers a read there);
// settings that answered, and the named ones, are then read station by station.
ScanResult ScanBus(BusLine& bus, const ScanPlan& plan, const std::function<bool()>& interrupted,
                   const std::function<void(const ScanProgress&)>& progress);

// --- commission ---

struct CommissionTarget {
    int station = 1;
    LineSettings line;
};

// Register writes that take the module-wide block `current` (station, baud index, module temp,
// ID, stop index, parity index) to the target, by the write planner: only the registers that
// differ, neighbours in one 0x10 frame. Payloads for `station`, without CRC.
std::vector<Bytes> PlanLineWrites(std::uint8_t station, const std::vector<std::uint16_t>& current,
                                  const CommissionTarget& target);

// The words the module-wide block holds for the target's line settings.
std::uint16_t BaudIndexOf(long baud);
std::uint16_t StopIndexOf(int stopBits);
std::uint16_t ParityIndexOf(Parity parity);

// Commissioning is no race once the module is found: every exchange that configures it waits
// this much longer than a scan would, and is tried three times.
inline constexpr std::uint32_t kConfigureExtraMs = 100;
inline constexpr int kConfigureAttempts = 3;

// What the user is told while commissioning (a line on stderr each).
using Say = std::function<void(const std::string&)>;

struct CommissionOptions {
    std::uint32_t waitMs = 30000;  // for the module to appear after the prompt
    // The most one power-up is trusted to take for resets (the window is 2 s, the module
    // needs some of it to start).
    std::uint32_t windowBudgetMs = 1500;
    std::function<bool()> interrupted = [] { return false; };
    // Writes the profile at the module's present station (the line is set); empty: none.
    std::function<Reply(BusLine&, std::uint8_t station)> applyProfile;
};

struct CommissionResult {
    enum Kind {
        Done,
        StationTaken,  // the target station answers already
        NoModule,      // nothing answered within the wait
        WindowMissed,  // a module is on but refused the reset and could not be read
        NotConfirmed,  // it did not answer at its new settings
        Failed,        // a write was refused or answered badly
        Interrupted,
    } kind = Done;
    std::vector<std::uint16_t> block;  // at the new settings (Done) or of the taken station
    std::string detail;
    int portError = 0;
};

// Settings in the order resets and address-0 probes go out, grouped so each group fits in one
// power-up (its resets take at most `budgetMs` in all).
std::vector<std::vector<BusSetting>> ResetGroups(const std::vector<long>& rates,
                                                 const AutoTimeout& timing, Parity parity,
                                                 std::uint32_t budgetMs);

CommissionResult Commission(BusLine& bus, const CommissionTarget& target,
                            const CommissionOptions& options, ITickCounter& ticks, const Say& say);

}  // namespace kv52::cli
