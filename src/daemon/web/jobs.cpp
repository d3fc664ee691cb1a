// The console's line jobs: a scan of a line, and (to come) commissioning a module on it. Each
// call needs commissioning switched on ([writes] commissioning = true), an operator's session
// and the CSRF token; every attempt, allowed or not, is audited. A job runs on the line its
// owner lent (the line's polls pause, other lines go on) and is followed at /api/jobs/{ID}.
#include <mutex>
#include <nlohmann/json.hpp>

#include "daemon/line_jobs.h"
#include "daemon/web/console.h"

namespace kv52::daemon::web {

using nlohmann::json;

// The progress record of the jobs, shared between the requests that ask after a job and the
// callback that runs it; the one mutex guards both the map and its entries. step() and end() do
// nothing for an id that is no longer kept, so a job may go on reporting after its entry was
// dropped.
struct JobBoard {
    struct Job {
        std::string state = "running";
        json steps = json::array();
        json result = nullptr;
    };
    static constexpr std::size_t kKept = 50;
    std::mutex mutex;
    int next = 1;
    std::map<int, Job> jobs;

    // Ids only rise and the map is ordered by id, so begin() is the earliest job. With 50 kept,
    // starting job 51 drops job 1, whether or not it has ended.
    int start() {
        std::lock_guard lock(mutex);
        const int id = next++;
        jobs[id] = {};
        while (jobs.size() > kKept) jobs.erase(jobs.begin());
        return id;
    }
    void step(int id, const std::string& text) {
        std::lock_guard lock(mutex);
        if (auto it = jobs.find(id); it != jobs.end()) it->second.steps.push_back(text);
    }
    void end(int id, bool ok, json result) {
        std::lock_guard lock(mutex);
        if (auto it = jobs.find(id); it != jobs.end()) {
            it->second.state = ok ? "done" : "failed";
            it->second.result = std::move(result);
        }
    }
    // Builds a copy under the lock, so the caller can serialize it while the job adds further
    // steps.
    std::optional<json> get(int id) {
        std::lock_guard lock(mutex);
        const auto it = jobs.find(id);
        if (it == jobs.end()) return std::nullopt;
        return json{{"state", it->second.state},
                    {"steps", it->second.steps},
                    {"result", it->second.result}};
    }
};

// Shared ownership, because a running job's callback holds the board as well and must be able to
// write to it for as long as it runs.
std::shared_ptr<JobBoard> MakeJobBoard() {
    return std::make_shared<JobBoard>();
}

namespace {

HttpResponse Answer(int status, const json& j) {
    return HttpResponse::Text(status, j.dump(), "application/json");
}
HttpResponse Refuse(int status, const std::string& why) {
    return Answer(status, json{{"error", why}});
}

// Takes plain digits only, so a sign or a space gives nothing, while "007" gives 7. Six characters
// at most keep n within 999999, so the sum cannot overflow an int before it is compared with `hi`.
std::optional<int> Whole(const std::string& t, int hi) {
    if (t.empty() || t.size() > 6) return std::nullopt;
    int n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > hi) return std::nullopt;
    return n;
}

// `n` is a job id for Status and a line's index for the other two.
struct Call {
    enum Kind { Scan, Commission, Status } kind;
    int n;
};

// Matches the whole path: "/api/jobs/12" gives Status with 12, "/api/lines/3/scan" gives Scan with
// 3, and "/api/lines/3/scan/" gives nothing. The 10 and 11 below are the lengths of the two
// prefixes and must change with them.
std::optional<Call> ParseCall(const std::string& p) {
    if (p.rfind("/api/jobs/", 0) == 0) {
        const auto id = Whole(p.substr(10), 999999);
        if (!id) return std::nullopt;
        return Call{Call::Status, *id};
    }
    if (p.rfind("/api/lines/", 0) != 0) return std::nullopt;
    const std::string rest = p.substr(11);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto n = Whole(rest.substr(0, slash), 999);
    if (!n) return std::nullopt;
    const std::string what = rest.substr(slash + 1);
    if (what == "scan") return Call{Call::Scan, *n};
    if (what == "commission") return Call{Call::Commission, *n};
    return std::nullopt;
}

json EntriesJson(const std::vector<ScanVerdict::Entry>& es) {
    json a = json::array();
    for (const auto& e : es) {
        json j{{"station", e.station}, {"line", LineText(e.line)}};
        if (!e.name.empty()) j["name"] = e.name;
        a.push_back(j);
    }
    return a;
}

}  // namespace

// Uses the same parser as Console::jobs, so a path accepted here is one that jobs() can take
// apart.
bool IsJobCall(const std::string& path) {
    return ParseCall(path).has_value();
}

// Requires a path for which IsJobCall is true, as the parse result is dereferenced unchecked.
// Status reads and wrong methods are answered before the audit entry exists; from there on each
// refusal goes through the `refuse` lambda, which records it.
HttpResponse Console::jobs(const HttpRequest& r, const Who& w) {
    const Call call = *ParseCall(r.path);
    if (call.kind == Call::Status) {
        if (r.method != "GET" && r.method != "HEAD") return Refuse(405, "GET only");
        const auto j = m_jobs->get(call.n);
        return j ? Answer(200, *j) : Refuse(404, "no such job");
    }
    if (r.method != "POST") return Refuse(405, "POST only");
    // One copy of the configuration serves the checks and the comparison after the scan, so both
    // speak of the same line.
    const Config c = m_src.config();
    const std::string what = call.kind == Call::Scan ? "scan" : "commission";
    AuditEntry a;
    a.door = Door::Console;
    a.who = w.user.empty() ? r.peer : w.user;
    a.module = "line " + std::to_string(call.n);
    a.value = what;
    // At most the first 200 bytes of the body go into the audit entry; an empty body leaves the
    // field unset.
    a.wanted = r.body.empty() ? std::optional<std::string>() : r.body.substr(0, 200);
    const auto refuse = [&](int status, const std::string& why) {
        a.result = "refused";
        a.detail = why;
        if (m_src.audit) m_src.audit(a);
        return Refuse(status, why);
    };
    if (!c.writes.commissioning)
        return refuse(403, "commissioning is off ([writes] commissioning = true switches it on)");
    if (w.role != Role::Operator) return refuse(403, "an operator's session is needed");
    // A session without a CSRF token is refused outright, so that an empty header can never count
    // as a match.
    if (w.csrf.empty() || r.header("x-csrf-token") != w.csrf)
        return refuse(403, "the X-CSRF-Token header is missing or wrong");
    if (static_cast<std::size_t>(call.n) >= c.lines.size())
        return refuse(404, "no line " + std::to_string(call.n) + " (lines count from 0)");
    if (call.kind == Call::Commission)
        return refuse(501, "adding a module on a live line is not in this kv52d yet");
    if (!m_src.lend) return refuse(503, "the lines are not running");

    // The job is entered before the line is asked for, because the callback needs its id to
    // report.
    const int id = m_jobs->start();
    const LineConfig line = c.lines[static_cast<std::size_t>(call.n)];
    std::shared_ptr<JobBoard> board = m_jobs;
    board->step(id, "waiting for the line");
    // The callback captures the board, the id and the line's configuration by value, so nothing in
    // it refers to this call's stack, which may be gone when it runs.
    const bool lent = m_src.lend(
        static_cast<std::size_t>(call.n), [board, id, line](const LineOwner::Loan& loan) {
            board->step(id, "polls of the line paused");
            const bus::ScanResult res = ScanLine(loan, [&](std::string s) { board->step(id, s); });
            board->step(id, "polls of the line resumed");
            const ScanVerdict v = CompareScan(res, line);
            json result{{"as_configured", EntriesJson(v.asConfigured)},
                        {"missing", EntriesJson(v.missing)},
                        {"not_configured", EntriesJson(v.notConfigured)},
                        {"collisions", EntriesJson(v.collisions)}};
            if (res.portError) {
                result["error"] =
                    "the port failed during the scan (error " + std::to_string(res.portError) + ")";
            }
            // Success needs both no port error and a complete scan. One that stopped short without
            // a port error ends as "failed" with its lists but no "error" text.
            board->end(id, res.portError == 0 && res.complete, std::move(result));
        });
    // The job already has an entry, so it is closed here; otherwise it would stay "running" on the
    // board.
    if (!lent) {
        board->end(id, false, json{{"error", "the line is not running"}});
        return refuse(503, "the line is not running");
    }
    // Records that the line was lent, not how the scan went; that is found under the job's id.
    a.result = "accepted";
    a.detail = "job " + std::to_string(id);
    if (m_src.audit) m_src.audit(a);
    return Answer(202, json{{"job", id}});
}

}  // namespace kv52::daemon::web
