// The one way the bus window's step machines (a scan, a commissioning, a profile read) use the
// main window's line: taken only while the port is open and the line free elsewhere, held for
// the whole run, and however the run ends (its end, a stop, a drop, the port closed under it)
// set back to the settings the port was opened with and handed back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "bus/bus.h"
#include "bus/steps.h"
#include "serial/comm.h"

namespace kv52::buswin {

// What a session needs from the window around it.
struct SessionDeps {
    std::function<cComm*()> comm;  // the main window's link, or null
    ITickCounter& ticks;
    ITimer& timer;                               // the engine's timer
    std::function<std::string()> busyElsewhere;  // why the line is not free ("" if it is)
    std::function<void(bool)> hold;              // hold the main window and the overview
};

// Over a network line, its round trip (and a gateway's own wait) on top of every automatic
// wait, as kv52ctl's bus commands allow it; nothing for a local port.
void AllowForNetwork(bus::AutoTimeout& timing, cComm& c);

class SessionRunner {
  public:
    explicit SessionRunner(const SessionDeps& deps) : m_deps(deps) {}
    ~SessionRunner() { drop(); }
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    // The main window's link as it is now, or null.
    cComm* port() const { return m_deps.comm ? m_deps.comm() : nullptr; }
    // Why the line cannot be taken now ("" when it can): the port is closed, or another
    // window uses it.
    std::string refusal() const;
    // Takes the open port's line for a new run: a bus over it with the bus window's adaptive
    // wait (widened for a network line). Only after refusal() said "".
    bus::BusLine& take();
    // Runs `task` on the line taken, held meanwhile; `done` gets its result once the line has
    // been set back (see giveBack) — or never, when the run is dropped.
    template <class T>
    void run(bus::Task<T> task, std::function<void(T)> done) {
        if (m_deps.hold) m_deps.hold(true);
        m_running = true;
        m_driver->start<T>(std::move(task), [this, done = std::move(done)](T r) {
            m_running = false;
            done(std::move(r));
        });
    }

    bool running() const { return m_running; }
    // Asks the run to end at its next step (it asks interrupted()).
    void stop() {
        if (m_running) m_stopAsked = true;
    }
    bool stopAsked() const { return m_stopAsked; }
    // For the step machine between its steps: a stop was asked, or the port closed (or was
    // opened anew) under it.
    bool interrupted();
    bool portStillOurs() const;

    struct Back {
        bool portClosed = false;  // the main window closed the port (or opened another)
        bool lineBack = true;     // the line is back at the settings it was opened with
    };
    // At the end of a run: the line set back and handed back to the main window.
    Back giveBack();
    // Ends the run at once without its result (the window closes): nothing more is sent, the
    // line is set back and handed back.
    void drop();

    bus::BusLine& bus() { return *m_bus; }
    bus::AutoTimeout& timing() { return *m_timing; }
    const bus::LineSettings& opened() const { return m_opened; }
    cComm& comm() const { return *m_comm; }

  private:
    const SessionDeps& m_deps;
    bool m_running = false;
    bool m_stopAsked = false;
    bool m_portGone = false;
    bus::LineSettings m_opened;
    cComm* m_comm = nullptr;
    std::unique_ptr<bus::AutoTimeout> m_timing;
    std::unique_ptr<bus::BusLine> m_bus;
    std::unique_ptr<bus::LoopDriver> m_driver;
};

}  // namespace kv52::buswin
