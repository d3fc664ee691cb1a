// Commissioning of one new module from the bus window, on the line the main window opened:
// the bus library's Commission driven from the event loop, holding the line like the scan and
// setting it back when it ends. Its steps and end are values; the window words them, and what
// was written is tracked so that a cancel can say it exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buswin/scan_session.h"

namespace kv52::buswin {

// The lowest station no row of a scan holds (a collision's station counts as taken) and no
// module commissioned since (`alsoTaken`); 0 when every station is taken.
int NextFreeStation(const std::vector<ScanRow>& rows, const std::vector<int>& alsoTaken = {});

// One module commissioned: its ID, station and line, and when (local time, as the window
// gives it).
struct CommissionRecord {
    std::string id;
    int station = 0;
    bus::LineSettings line;
    std::string time;
};
// The ID of the module-wide block a commissioning read back ("" when it holds none).
std::string IdOf(const std::vector<std::uint16_t>& block);
// time,station,baud,parity,stop,id; one line per module, CR LF.
std::string RecordCsv(const std::vector<CommissionRecord>& records);

// Why commissioning cannot run over the line the port is open on, "" when it can: a serial
// server whose rate is set at the server (tcp://) or a Modbus TCP gateway (modbus-tcp://), by
// the rule kv52ctl's commission follows.
std::string CommissionRefusal(cComm& c);

struct CommissionEnd {
    bus::CommissionResult result;
    bool cancelled = false;        // the user cancelled it
    bool portClosed = false;       // the main window closed the port under it
    bool resetWritten = false;     // the module took a communication reset (station 1, 9600 8N1)
    bool settingsWritten = false;  // the target's settings were written and the module restarted
    bool lineBack = true;          // the line is back at the settings it was opened with
    bus::LineSettings line;        // those settings
};

class CommissionSession {
  public:
    struct Events {
        std::function<void(const bus::CommissionEvent&)> step;
        std::function<void(const CommissionEnd&)> finished;
    };

    // `localTime`: the time a module commissioned is recorded with.
    CommissionSession(ScanSession::Deps deps, Events events,
                      std::function<std::string()> localTime = {});
    ~CommissionSession();
    CommissionSession(const CommissionSession&) = delete;
    CommissionSession& operator=(const CommissionSession&) = delete;

    // Starts commissioning the one module switched on (or about to be) to `target`; "" when
    // it started, else why not (nothing is sent then; CommissionRefusal among the reasons).
    // `waitMs`: how long to wait for the module to appear after the prompt to switch it on.
    std::string start(const bus::CommissionTarget& target, std::uint32_t waitMs = 30000);
    // It ends at its next step; `finished` follows from the loop with what was written.
    void cancel();
    // Drops it at once without `finished` (the window closes).
    void drop();
    bool running() const { return m_run.running(); }
    // What the last commissioning started was to set.
    const bus::CommissionTarget& target() const { return m_target; }
    // The modules commissioned by this session, in order (each recorded before `finished`).
    const std::vector<CommissionRecord>& records() const { return m_records; }

  private:
    void finish(const bus::CommissionResult& r);

    ScanSession::Deps m_deps;
    Events m_events;
    std::function<std::string()> m_localTime;
    bool m_resetWritten = false;
    bool m_settingsWritten = false;
    bus::CommissionTarget m_target;
    std::vector<CommissionRecord> m_records;
    SessionRunner m_run{m_deps};
};

}  // namespace kv52::buswin
