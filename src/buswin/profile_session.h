// "保存配置…" of the bus window: every value of one module found by the scan, read at its own
// station and line through the bus library (the line switched in place, as the scan does, and
// set back to the settings the port was opened with), then saved as a profile file the way
// kv52ctl's save writes it. Driven from the event loop, holding the line meanwhile; a failure
// leaves the file untouched.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "buswin/scan_session.h"
#include "module/profile.h"

namespace kv52::buswin {

struct ProfileProgress {
    std::size_t done = 0;   // block reads answered
    std::size_t total = 0;  // block reads in all
};

struct ProfileEnd {
    enum Kind {
        Saved,
        LineRefused,  // the port refused the module's line: nothing was sent
        ReadFailed,   // `reply` says why; the file was not touched
        SaveFailed,   // the file could not be written (`error`); it was not touched
        Stopped,      // the user stopped it; the file was not touched
        PortClosed,   // the main window closed the port under it
    } kind = Saved;
    int station = 0;
    bus::LineSettings moduleLine;  // where the module was read
    std::string path;
    bus::Reply reply;                  // ReadFailed
    std::string error;                 // SaveFailed: why, in the profile library's words
    std::size_t values = 0;            // Saved: how many values the file sets
    std::vector<std::string> skipped;  // Saved: values the file cannot name, left out
    bool lineBack = true;              // the line is back at the settings it was opened with
    bus::LineSettings line;            // those settings
};

class ProfileSession {
  public:
    struct Events {
        std::function<void(const ProfileProgress&)> progress;
        std::function<void(const ProfileEnd&)> finished;
    };

    ProfileSession(ScanSession::Deps deps, Events events);
    ~ProfileSession();
    ProfileSession(const ProfileSession&) = delete;
    ProfileSession& operator=(const ProfileSession&) = delete;

    // Reads every value of `module` (a module of the scan, not a collision) at its station and
    // line and saves the profile to `path` with `meta`; "" when it started, else why not
    // (nothing is sent then).
    std::string start(const ScanRow& module, std::string path, profile::Meta meta);
    // It ends at its next read; `finished` follows from the loop, the file untouched.
    void stop();
    // Drops it at once without `finished` (the window closes): nothing more is sent or
    // written, the line is set back and handed back.
    void cancel();
    bool running() const { return m_run.running(); }

  private:
    struct Read {
        enum Kind { Done, LineRefused, Failed, Interrupted } kind = Done;
        bus::Reply reply;
        RegisterValues values;
    };
    bus::Task<Read> readModule(int station, bus::LineSettings line);
    void finish(Read r);

    ScanSession::Deps m_deps;
    Events m_events;
    ScanRow m_module;
    std::string m_path;
    profile::Meta m_meta;
    SessionRunner m_run{m_deps};
};

}  // namespace kv52::buswin
