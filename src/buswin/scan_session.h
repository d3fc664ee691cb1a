// The bus scan of the window "总线" on the line the main window opened: started from the event
// loop through the bus library's loop driver, holding the line (the main window and the
// overview send nothing meanwhile), and putting the line back at the settings the port was
// opened with when it ends or is stopped. Values only; the window words them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "buswin/session_runner.h"
#include "platform/seams.h"
#include "serial/comm.h"

namespace kv52::buswin {

// One line of the results: a module, or a collision (two modules answering one station).
struct ScanRow {
    int station = 0;
    bus::LineSettings line;  // where it answered
    std::string id;          // empty for a collision
    std::string moduleTemp;  // empty for a collision
    bool collision = false;
};

ScanRow RowOf(const bus::FoundModule& m);
// "None", "Odd", "Even".
std::string ParityText(bus::Parity p);
// station,baud,parity,stop,id,module-temp,state; one line per row, CR LF.
std::string ScanCsv(const std::vector<ScanRow>& rows);

// The one rate a scan sweeps over the line the port is open on when its far end's rate is not
// ours to set (tcp://, modbus-tcp://); 0 when the bus sets the rate.
long OwnRateOf(cComm& c);

struct ScanProgress {
    bus::LineSettings line;
    int station = 0;  // 0: the roll call at address 0
    int found = 0;
    std::uint32_t msLeft = 0;  // of the stations still to ask at this setting
};

struct ScanEnd {
    bool complete = true;
    bool stopped = false;     // the user stopped it
    int portError = 0;        // a failed port call ended it (the device went)
    bool portClosed = false;  // the main window closed the port (or opened another) under it
    bool lineBack = true;     // the line is back at the settings it was opened with
    bus::LineSettings line;   // those settings
    int modules = 0;
    int collisions = 0;
};

class ScanSession {
  public:
    using Deps = SessionDeps;
    struct Events {
        std::function<void(const ScanProgress&)> progress;
        std::function<void(const ScanRow&)> found;
        std::function<void(const ScanEnd&)> finished;
    };

    ScanSession(Deps deps, Events events);
    ~ScanSession();
    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;

    // Starts a scan of stations first..last at the ticked rates (1 and 2 stop bits, the
    // port's parity); "" when it started, else why not (nothing is sent then). Over a line
    // whose rate is set at its far end only that rate and the port's stop bits are swept, and
    // over a gateway without the roll call at address 0, as kv52ctl's bus scan does.
    std::string start(int first, int last, std::vector<long> rates);
    // The scan ends at its next step; `finished` follows from the loop.
    void stop();
    // Drops the scan at once without `finished` (the window closes): nothing more is sent,
    // the line is set back and handed back.
    void cancel();
    bool running() const { return m_run.running(); }
    const std::vector<ScanRow>& rows() const { return m_rows; }

  private:
    void finish(const bus::ScanResult& r);

    Deps m_deps;
    Events m_events;
    std::vector<ScanRow> m_rows;
    SessionRunner m_run{m_deps};
};

}  // namespace kv52::buswin
