// The owner of one line: the only master on it. Every request, from the polls or from a client
// of the Modbus TCP server, goes through one queue, one transaction at a time, with the line's
// time-out and retries. Toolkit-free: time comes through the tick counter and the sleeper, so
// tests run it in virtual time on the recording serial library.
//
// Order on the line: a client's request goes before the next poll (it waits at most for the
// transaction already on the wire); when polls are due as well, clients and polls take turns,
// and clients with requests waiting take turns among themselves, so neither side starves.
//
// Polls run in cycles: a cycle starts when a module is due and asks every module due then, per
// module one read of the 32 temperatures, and at the settings period the enables, the
// module-wide block and the channels' settings (type, offset, K, B) in the catalog's read plan. A module is due every `temperatures` seconds, its own period where it has
// one, else the line's. A cycle that ends after the next one was due is counted as an overrun
// (the next starts at once). A module missing `offlineAfter` polls in a row is unavailable and
// asked only every `offlineRetry` seconds until it answers; the other modules keep their rate.
//
// A channel whose reading turns into the sensor-error value (or back from it) while its enable
// says otherwise may have been switched off (or on) by another master: its enables are read
// again, in one short frame, before the reading is shown, so a channel switched off is shown
// off at once, never as a sensor error until the next settings poll.
//
// The log tells each change once: a line opened, failed (why) and open again; a module that
// answers, goes offline (why) and comes back.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/config.h"
#include "daemon/log.h"
#include "daemon/poll_cache.h"
#include "module/catalog.h"
#include "module/module_block.h"
#include "module/register_map.h"
#include "rtu/transaction.h"

namespace kv52::daemon {

using regs::ModuleBlock;

struct ModuleState {
    ModuleConfig config;
    bool asked = false;      // has had a verdict: it answered, or missed a poll
    bool available = false;  // answered, and has not missed offlineAfter polls since
    int misses = 0;          // polls in a row without an answer
    std::optional<std::array<std::int16_t, regs::kChannels>> temps;  // tenths, -2048 error
    std::optional<std::array<bool, regs::kChannels>> enabled;
    std::optional<ModuleBlock> block;
    // The channels' settings read at the settings period, as the module's register words in
    // channel order; each once all its registers were read.
    using Words = std::array<std::uint16_t, regs::kChannels>;
    std::optional<Words> types, offsets, ks, bs;
    std::uint64_t updates = 0;  // goes up with every change of the fields above
    // The module's polls by outcome (OutcomeLabel), and when one was last answered (seconds
    // since 1970 by the owner's wall clock; 0 before the first).
    std::map<std::string, std::uint64_t> polls;
    double lastSuccess = 0;
};

// The value of one channel as the outputs show it.
enum class ChannelStatus { Unknown, Off, SensorError, Value };
ChannelStatus StatusOf(const ModuleState& m, int channel, double* celsius = nullptr);

// The settings the line reads at the settings period besides the enables and the block, and
// where the state keeps each (nullptr for another value).
inline constexpr std::array<catalog::Id, 4> kSettingIds = {catalog::Id::Type, catalog::Id::Offset,
                                                           catalog::Id::K, catalog::Id::B};
std::optional<ModuleState::Words>* SettingOf(ModuleState& m, catalog::Id id);
const std::optional<ModuleState::Words>* SettingOf(const ModuleState& m, catalog::Id id);

struct LineStats {
    // Transactions by outcome: "ok", "no_reply", "exception", "bad_reply", "port_error".
    std::map<std::string, std::uint64_t> requests;
    std::uint64_t cycles = 0;    // poll cycles completed
    std::uint64_t overruns = 0;  // cycles that took longer than their period
    std::uint64_t clientRequests = 0;
    // Reads of Modbus TCP clients answered from the latest poll, and passed to the line.
    std::uint64_t readsFromPoll = 0;
    std::uint64_t readsFromLine = 0;
    // Poll cycle durations: counts per upper bound (seconds), their sum and count.
    static constexpr std::array<double, 10> kBuckets = {0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,  1,     2.5,  5,   10};
    std::array<std::uint64_t, kBuckets.size()> bucketCounts{};
    double durationSum = 0;
    std::uint64_t durationCount = 0;
    bool portOpen = false;
};

const char* OutcomeLabel(rtu::Outcome o);

class LineOwner {
  public:
    using Done = std::function<void(const rtu::Reply&)>;
    using Observer = std::function<void(const ModuleState&)>;
    // Opens (or opens again) the line; the empty text on success, else why not.
    using Opener = std::function<std::string()>;

    LineOwner(LineConfig line, PollConfig poll, ISerialLib& lib, int port, ITickCounter& ticks,
              ISleeper& sleeper);

    void setOpener(Opener opener) { m_opener = std::move(opener); }
    // Called on the line's thread after every change of a module (a poll's values, its
    // availability).
    void setObserver(Observer observer) { m_observer = std::move(observer); }
    // How the line waits when nothing is due: by default on a condition that a new request
    // ends early; tests pass a virtual sleep.
    void setIdleWait(std::function<void(std::uint32_t ms)> wait) { m_idleWait = std::move(wait); }
    void setTrace(rtu::TraceFn fn) { m_engine.setTrace(std::move(fn)); }
    // Where the line tells that it opened and why it cannot be opened.
    void setLog(std::function<void(Level, const std::string&)> log) { m_log = std::move(log); }
    // The time of day stamped on a module's last answered poll (seconds since 1970); the
    // system's clock by default, a virtual one in tests.
    void setWallClock(std::function<double()> clock) { m_wallClock = std::move(clock); }

    // New modules and poll periods for the line, taken on its own thread before its next
    // step: a module with the same station and name keeps its state (readings, availability,
    // misses, when its settings are due); a module added is asked from the next cycle on; a
    // module removed is asked no more. The line stays open. Thread-safe.
    void reconfigure(std::vector<ModuleConfig> modules, PollConfig poll);

    // A client's request (payload without CRC, the station already the module's): `done` gets
    // the verdict on the line's thread. Thread-safe.
    void submit(int client, Bytes payload, Done done);
    // Words a client wrote and read back from the module at `station`, from `start`: the state
    // takes what it holds of them (the enables) at once, and the observer is told, so a setting
    // written shows in the next state without waiting for the settings period. Call it on the
    // line's thread (from a request's `done`).
    void takeReadBack(int station, std::uint16_t start, const std::vector<std::uint16_t>& words);
    // A client's read of `count` holding registers from `start` at `station`, answered from the
    // latest poll when one younger than `maxAgeMs` holds them all (0: never); nothing when it
    // has to go to the line. Counted either way. Thread-safe.
    std::optional<std::vector<std::uint16_t>> readFromPoll(int station, std::uint16_t start,
                                                           std::uint16_t count,
                                                           std::uint64_t maxAgeMs);
    // Drops a client's waiting requests (its connection closed); the one on the wire finishes.
    void forget(int client);

    // The line lent to a job that needs it alone a while (a scan, commissioning): the port with
    // the engine's settings, and the clock the line runs on.
    struct Loan {
        ISerialLib& lib;
        int port;
        const LineConfig& line;
        ITickCounter& ticks;
        ISleeper& sleeper;
    };
    using LoanJob = std::function<void(const Loan&)>;
    // Runs `job` on the line's thread once the transaction on the wire has finished: this
    // line's polls pause and clients' requests wait until it returns (other lines go on);
    // then the line is opened again at its own settings (the job may have switched them) and
    // the polls due meanwhile are asked at once. Thread-safe.
    void lend(LoanJob job);
    // True while a job has the line (the console tells it).
    bool lent() const { return m_lent.load(); }

    // One thing: open the line when it is due, serve a request or a poll, or wait (at most
    // maxWaitMs) until something is due.
    void step(std::uint32_t maxWaitMs = 1000);
    // Steps until stop() was called; the transaction on the wire is finished first.
    void run();
    void stop();

    const LineConfig& config() const { return m_line; }
    std::vector<ModuleState> modules() const;
    LineStats stats() const;

  private:
    enum class JobKind { Temps, Enables, Block, Settings };
    struct Job {
        std::size_t module;
        JobKind kind;
        // The channels an Enables job reads (all for the settings poll, fewer for a check);
        // for a Settings job, its block of the settings' read plan.
        std::uint16_t first = 0;
        std::uint16_t count = regs::kChannels;
    };
    struct Request {
        Bytes payload;
        Done done;
    };
    using Temps = std::array<std::int16_t, regs::kChannels>;
    // What is told in the log of a module, so each change is told once.
    enum class Told { Nothing, Answers, Offline };
    // One module of the line: its state (guarded by m_mutex: others read it) and, for the
    // line's thread only, its schedule.
    struct Slot {
        ModuleState state;
        std::uint64_t due = 0;          // when it is asked next (its retry while unavailable)
        std::uint64_t settingsDue = 0;  // when its enables and block are read next
        std::optional<Temps> held;      // a reading held back until its enables are read
        // The settings' words read so far this settings period, and which channels of each.
        std::array<ModuleState::Words, kSettingIds.size()> settingWords{};
        std::array<std::uint32_t, kSettingIds.size()> settingRead{};
        bool unreported = false;        // a change held back with it
        Told told = Told::Nothing;
    };

    std::uint64_t now();
    double periodOf(const Slot& s) const;
    std::uint64_t nextDue() const;
    void startCycle(std::uint64_t t);
    void finishCycle(std::uint64_t t);
    void runJob(const Job& job);
    static std::uint16_t startOf(const Job& job);
    // Takes a reading of the temperatures; false when it is held for a check of the enables.
    bool takeTemps(std::size_t module, const Temps& v);
    // m_mutex held: takes a block of the settings' read plan; true when a setting was complete.
    bool takeSettings(Slot& s, std::uint16_t start, const std::vector<std::uint16_t>& words);
    void tell(Slot& s, const rtu::Reply& r);
    bool serveClient();
    void count(const rtu::Reply& r);
    void notify(std::size_t module);
    bool clientsWaiting() const;
    // Opens the line; `quiet`: it was open before (a loan ended), not told again.
    void open(std::uint64_t t, bool quiet = false);
    void applyReconfigure();
    // m_mutex held; the modules to tell about: added, or kept with new names of channels
    std::vector<std::size_t> takeReconfigure();

    LineConfig m_line;
    PollConfig m_poll;
    ISerialLib& m_lib;
    int m_port;
    ElapsedMs m_clock;  // the line's thread only
    ITickCounter& m_ticks;
    ISleeper& m_sleeper;
    rtu::Transactor m_engine;
    PollCache m_cache;  // the registers of the latest polls
    Opener m_opener;
    std::function<void(Level, const std::string&)> m_log;
    Observer m_observer;
    std::function<void(std::uint32_t)> m_idleWait;
    std::function<double()> m_wallClock;

    // Line thread only.
    std::uint64_t m_now = 0;  // the clock's last reading
    bool m_open = false;
    bool m_everOpen = false;
    std::string m_openError;  // the last reason it could not be opened, told once
    std::uint64_t m_nextOpen = 0;
    std::deque<Job> m_jobs;
    bool m_cycleActive = false;
    std::uint64_t m_cycleStart = 0;
    std::uint64_t m_cycleEndBy = 0;  // when the next cycle is due, as the cycle starts
    bool m_lastWasPoll = false;

    std::atomic<bool> m_lent{false};
    bool runLoan();

    mutable std::mutex m_mutex;  // guards what follows
    std::condition_variable m_wake;
    std::deque<LoanJob> m_loans;
    std::map<int, std::deque<Request>> m_clients;
    int m_lastClient = -1;
    std::vector<Slot> m_modules;
    LineStats m_stats;
    struct Pending {
        std::vector<ModuleConfig> modules;
        PollConfig poll;
    };
    std::optional<Pending> m_pending;
    std::atomic<bool> m_stop{false};
};

}  // namespace kv52::daemon
