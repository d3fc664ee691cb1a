// kv52d's console in the browser, behind the HTTP server: the JSON API, the live stream, the
// login and sessions, and the pages' files, as one handler (HttpRequest -> HttpResponse) tested
// without a socket, in injected time.
//
//   GET  /api/plant                      every line and module, their latest readings and state
//   GET  /api/modules/{name}             one module with its line's counters
//   GET  /api/modules/{name}/trend?minutes=N
//   GET  /api/lines/{n}/traffic          the line's last frames (n from 1, as in the file)
//   GET  /api/events[?traffic=n]         server-sent events: module, lines, frame (of line n)
//   GET  /api/service                    version, uptime, configuration, outputs
//   POST /api/login {"user","password"}  sets the session cookie
//   POST /api/logout
//   GET  /api/session                    {"user","role","csrf"}
//   POST /api/modules/{name}/write       {"values":{"ch7.offset":-1.5,...}}: one result each
//   GET  /api/audit                      the recent write attempts, oldest first
//   POST /api/lines/{n}/scan             a scan of line n (from 0): {"job": ID}    (jobs.cpp)
//   POST /api/lines/{n}/commission       {"station","baud","parity","stop"}: {"job": ID}
//   GET  /api/jobs/{ID}                  {"state","steps","result"}
//   GET  /api/modules/{name}/profile     the module's profile, as kv52ctl save writes it
//   POST /api/modules/{name}/profile     a profile: its difference from the module, or with
//                                        ?apply=1 the allowed part written (one result each)
//   GET  anything else                   a file of the console's folder
//
// Temperatures are numbers with one decimal, null for a sensor error or a channel switched off
// (as in the MQTT state). Without a users file (loopback only) no login is asked.
//
// A write needs an operator (every visitor is one without a users file) and the session's
// CSRF token in an X-CSRF-Token header; anything else is refused with 403 and nothing sent.
// Every attempt is audited: the ones the console refuses itself here, the others by the one
// write path, which alone sends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "daemon/audit.h"
#include "daemon/config.h"
#include "daemon/line_owner.h"
#include "daemon/metrics.h"
#include "daemon/web/events.h"
#include "daemon/web/http.h"
#include "daemon/web/sessions.h"
#include "daemon/web/static_files.h"
#include "daemon/web/trend.h"
#include "daemon/web/users.h"
#include "daemon/write_path.h"
#include "rtu/transaction.h"

namespace kv52::daemon::web {

// The line jobs started from the console and what they told (jobs.cpp).
struct JobBoard;
std::shared_ptr<JobBoard> MakeJobBoard();

class Console {
  public:
    struct Sources {
        // The lines in the order of the configuration.
        std::function<std::vector<LineView>()> lines;
        // The configuration in force.
        std::function<Config()> config;
        // Unix milliseconds.
        std::function<std::int64_t()> wallMs;
        // The service page's JSON object beyond what the console knows itself ("{}" when
        // nothing): MQTT, scrapes, the last reload.
        std::function<std::string()> service;
        // The one write path (WritePath::write); unset: every write is refused.
        std::function<void(WriteRequest, WriteDone)> write;
        // An attempt the console refused itself (a viewer, a missing token, a bad body).
        std::function<void(AuditEntry)> audit;
        // The recent audit entries as a JSON array (Audit::recentJson); unset: none.
        std::function<std::string()> recentAudit;
        // The catalog names a module may be written (AllowedWrites); unset: none.
        std::function<std::vector<std::string>(const ModuleConfig&)> allowed;
        // Lends line `n` (from 0) to a job (LineOwner::lend); false when there is no such
        // line running. Unset: no jobs.
        std::function<bool(std::size_t n, LineOwner::LoanJob)> lend;
        // Reads every value of a profile (profile::ModuleReadPlan) from the module, through its
        // line owner's queue: the words, or nullopt and why not. Unset: no profiles.
        using ReadDone = std::function<void(std::optional<RegisterValues>, std::string)>;
        std::function<void(const std::string& module, ReadDone)> readModule;
    };
    // Longest wait for a write's results (the write path always answers; this bounds it).
    static constexpr std::int64_t kWriteWaitMs = 30000;
    static constexpr std::size_t kMaxWriteBody = 16384;
    static constexpr std::size_t kMaxWriteValues = 256;

    Console(WebConfig web, Sources sources, ITickCounter& ticks, SessionRules rules = {});

    HttpResponse handle(const HttpRequest& request);

    // From the line owner's observer: a module's new state (a poll's values, its availability).
    void reading(const ModuleState& m);
    // A frame on the line of `port` (as configured).
    void frame(const std::string& port, rtu::TraceKind kind, const Bytes& bytes);
    // What the line of `port` told of itself: a warning is why it is not open, until it says
    // it opened.
    void lineNote(const std::string& port, bool problem, const std::string& text);
    // Reads the users file again; the empty text, else why it was refused (the users in force
    // stay).
    std::string reloadUsers();
    // The configuration changed (lines or modules added or removed).
    void reconfigured();
    // The users file and TLS of a new configuration (the listener itself is the server's).
    void setWeb(WebConfig web);

    std::size_t streams() { return m_hub.open(); }
    const TrendStore& trend() const { return m_trend; }

  private:
    struct Who {
        bool ok = false;
        std::string user;
        Role role = Role::Viewer;
        std::string csrf;
    };
    Who who(const HttpRequest& r);
    bool loginAsked();
    HttpResponse api(const HttpRequest& r, const Who& w);
    HttpResponse login(const HttpRequest& r);
    HttpResponse logout(const HttpRequest& r);
    HttpResponse events(const HttpRequest& r);
    HttpResponse write(const HttpRequest& r, const Who& w, const std::string& module);
    // The line jobs' calls (jobs.cpp); `path` one of them (IsJobCall).
    HttpResponse jobs(const HttpRequest& r, const Who& w);
    HttpResponse profile(const HttpRequest& r, const Who& w, const std::string& module);
    // Why a change from this request is refused (status, words), after auditing it for every
    // key named; {0, ""} when it may go.
    std::pair<int, std::string> refusal(const HttpRequest& r, const Who& w, const std::string& module,
                                        const std::vector<std::string>& keys, const std::string& bad);
    // Waits for the write path's results: the answer's JSON.
    HttpResponse writeAndWait(WriteRequest req, std::string extra);
    std::string plantJson();
    std::string linesJson(const std::vector<LineView>& views, const Config& c);
    void secure(HttpResponse& r, bool tls) const;
    TrafficRing& ring(int line);
    nlohmann::json lastErrorJson(const std::string& module);

    WebConfig m_web;
    Sources m_src;
    StaticFiles m_files;
    Sessions m_sessions;
    TrendStore m_trend;
    EventHub m_hub;
    std::string m_openCsrf;  // the write token when no login is asked
    std::shared_ptr<JobBoard> m_jobs;
    MonotonicMs m_started;
    ITickCounter& m_ticks;

    std::mutex m_mutex;  // guards what follows
    Users m_users;
    bool m_usersLoaded = false;
    std::map<std::string, std::int64_t> m_readAt;  // module -> wall time of its last reading
    std::map<std::string, int> m_moduleLine;       // module -> its line's number (from 1)
    std::map<std::string, int> m_portLine;         // port -> its line's number
    struct LastError {
        std::map<std::string, std::uint64_t> polls;  // the module's polls by outcome, last seen
        std::string outcome;                         // the last poll that failed, and when
        std::int64_t at = 0;
    };
    std::map<std::string, LastError> m_lastError;
    std::map<int, std::unique_ptr<TrafficRing>> m_traffic;
    struct Rate {
        std::uint64_t requests = 0;
        std::int64_t at = 0;
        double perSecond = 0;
    };
    std::map<std::string, Rate> m_rates;  // per line port
    std::map<std::string, std::string> m_lineProblem;  // per line port: why it is not open
    std::int64_t m_linesSentAt = 0;
};

// The line jobs' calls: /api/lines/{n}/scan, /api/lines/{n}/commission, /api/jobs/{ID}.
bool IsJobCall(const std::string& path);

// A module's values as the pages show them: name, station, availability, temperatures...
std::string ModuleSummaryJson(const ModuleState& m, int line, std::int64_t readAtMs,
                              std::int64_t nowMs);
// The catalog's words the pages show for the module's values (sensor types, the sensor-error
// mark, the enable entries, baud, stop and parity lists), as the windows name them.
std::string CatalogWordsJson();
// What the pages may offer to write for a module: per allowed catalog name its kind and the
// catalog's list (the pickable entries) or range (min, max, step), as the write path takes
// them: {"offset":{"kind":"number","min":-3276.8,"max":3276.7,"step":0.1,"unit":"°C"},
// "type":{"kind":"list","entries":["PT100",...]},"enable":{"kind":"switch"}}.
std::string WritableJson(const std::vector<std::string>& allowed);

}  // namespace kv52::daemon::web
