// The overview's work on the line, free of any toolkit: "读取全部" as block reads, edits checked
// against the main window's ranges, "写入修改" as planned frames with a read-back, and live
// polling of the 32 temperatures. One request at a time goes out through an IRequester; while
// the session has work, the main window is held back.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bus/apply.h"
#include "module/profile.h"
#include "module/write_plan.h"
#include "overview/csv_log.h"
#include "overview/module_table.h"
#include "overview/poll_scheduler.h"
#include "overview/requester.h"
#include "platform/seams.h"

namespace kv52::overview {

enum class CellState { Empty, Shown, Edited, Confirmed, Differs, Failed };

struct Cell {
    std::optional<std::uint16_t> held;    // what the module holds, as last read
    std::optional<std::uint16_t> wanted;  // the user's edit, not yet confirmed
    CellState state = CellState::Empty;
    std::string note;  // why a write failed, what a read-back found
};

using Temperatures = std::array<std::int16_t, kChannels>;

class OverviewSession {
  public:
    struct Deps {
        IRequester& line;
        ITimer& pollTimer;
        ITickCounter& ticks;
        std::function<WallTime()> now;
        // Why the overview must not send now (port closed, a search runs ...); empty: free.
        std::function<std::string()> blocked;
        // The line's rate, parity and stop bits, for the time-outs.
        std::function<LineSettings()> timing;
        // true while the session has work on the line: the main window stands aside.
        std::function<void(bool)> hold;
    };

    explicit OverviewSession(Deps deps);
    ~OverviewSession();
    OverviewSession(const OverviewSession&) = delete;
    OverviewSession& operator=(const OverviewSession&) = delete;

    const Cell& cell(std::uint16_t reg) const;
    // What a cell shows: the edit while there is one, else the value read ("" before any).
    std::string text(const Item& item) const;

    // Each returns "" when the work was started or done, else the message for the user.
    std::string readAll(std::uint8_t station);
    std::string edit(const Item& item, std::string_view text);
    std::string writeChanges(std::uint8_t station);
    std::string startPolling(std::uint8_t station, int intervalMs);
    void stopPolling();
    // Drops every edit.
    void discardEdits();
    // A profile's values become edits, marked against what the module holds, for the user to
    // see before "写入修改"; values the module already holds are no edits. How many differ.
    int loadProfile(const profile::Profile& p);
    // What has been read of the module, as a profile (edits not included).
    profile::Profile profileOfModule(profile::Meta meta) const;

    bool polling() const { return m_scheduler.running(); }
    bool working() const { return !m_jobs.empty() || m_inFlight; }
    int editCount() const;
    // Drops everything queued and lets the request in flight end by its verdict (at most its
    // time-out), so its reply cannot reach the main window's link; then lets the main window go.
    void drain();
    // Cancels the request in flight and everything queued, and lets the main window go at once.
    void shutdown();

    const StatusCounters& counters() const { return m_counters; }
    void resetCounters() { m_counters.reset(); }

    // Values other than the live temperatures changed (a reading's are told by onReading).
    std::function<void()> onCellsChanged;
    std::function<void(const std::string&)> onMessage;
    std::function<void(WallTime, const Temperatures&)> onReading;
    std::function<void()> onStatus;

  private:
    struct Job {
        Bytes payload;  // empty: a step run in turn, without the line
        int retries = 1;
        bool poll = false;
        std::function<void(const Reply&)> done;
    };
    class Link;
    struct Apply;
    bus::Task<bool> apply(Apply& run, std::uint8_t station, std::vector<PlannedWrite> plan);
    void markFrame(const bus::FrameApplied& f);
    void applied(const bus::ApplyResult& result);
    void enqueue(Job job);
    void run();
    void finished(const Reply& r);
    void setHold(bool on);
    bool pollDue();
    void applyWords(std::uint16_t start, const std::vector<std::uint16_t>& words);
    std::string refusal() const;
    void message(const std::string& text);
    void changed();

    Deps m_deps;
    std::map<std::uint16_t, Cell> m_cells;
    std::deque<Job> m_jobs;
    bool m_inFlight = false;
    bool m_held = false;
    bool m_pollQueued = false;
    std::uint8_t m_pollStation = 1;
    Job m_current;
    // "写入修改" under way (a second one may start while polling): each an apply loop whose
    // exchanges are jobs of the queue.
    std::vector<std::shared_ptr<Apply>> m_applies;
    StatusCounters m_counters;
    PollScheduler m_scheduler;
};

}  // namespace kv52::overview
