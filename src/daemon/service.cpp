/*
 * Runs the daemon. RunService blocks the signals, starts a Service, then waits on one thread for
 * SIGHUP (reload) and for SIGTERM or SIGINT (stop). Each configured line gets an owner with a
 * thread of its own, whose readings go through publish() to the MQTT client and the console, while
 * the HTTP and Modbus TCP listeners reach the owners by way of m_lines. Code that pairs a line
 * with its configuration does so by index, so m_lines and m_config.lines have to change together.
 * The MQTT client and the console are shared pointers copied under a mutex and used outside it,
 * which lets a reload replace them while other threads are still calling them.
 */
#include "daemon/service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <map>

#include "daemon/log.h"
#include "daemon/modbus_server.h"
#include "daemon/mqtt_client.h"
#include "daemon/reload.h"
#include "daemon/systemd_notify.h"
#include "daemon/web/console.h"
#include "module/profile.h"
#include "rtu/rtu.h"
#include "daemon/web/http_server.h"
#include "serial/open_line.h"
#include "serial/port_choice.h"
#include "serial/port_table.h"
#include "serial/sio_system.h"

namespace kv52::daemon {

namespace {

// How kv52d points to its help when a COM number is not in the port table.
const PortHelp kPortHelp{"", "the device path"};

// A COM number ("3", "COM3") of the port table in force, or a path or URL as it is.
PortChoice ChoosePort(const std::string& port) {
    return kv52::ChoosePort(port, PortTable::FromEnvironment, kPortHelp);
}

}  // namespace

// The servers in unique pointers are handled only by the start and stop methods. The two shared
// pointers are read from other threads as well, so each has its own mutex, held just long enough
// to copy or swap the pointer.
struct Service::Outputs {
    std::unique_ptr<ModbusServer> modbus;
    std::mutex mqttMutex;  // guards mqtt: the lines publish through it
    std::shared_ptr<MqttClient> mqtt;
    std::unique_ptr<web::HttpServer> http;
    std::mutex consoleMutex;  // guards console: the lines report through it
    std::shared_ptr<web::Console> console;
    std::unique_ptr<web::HttpServer> web;  // the console's own listener, when not the metrics'
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

namespace {

// A server the console answers on: its TLS, and room for a page's live stream per browser.
void ForConsole(web::HttpServerOptions& o, const WebConfig& w) {
    // certKey and keyKey carry the names of the configuration keys behind the two files, as o.key
    // does for the listen address.
    o.certFile = w.certFile;
    o.keyFile = w.keyFile;
    o.certKey = "web.cert_file";
    o.keyKey = "web.key_file";
    // The connection limit is 64 above the stream limit (320 - 256), so open live streams alone do
    // not use up the connections.
    o.maxStreams = 256;
    o.maxConnections = 320;
}

// Null when no console is configured or a reload is just replacing it, so callers test the result.
// The copy keeps the console alive for the length of the call even if it is replaced meanwhile.
std::shared_ptr<web::Console> ConsoleOf(Service::Outputs& o) {
    std::lock_guard lock(o.consoleMutex);
    return o.console;
}

}  // namespace

// Members are initialised in the order the class declares them: m_audit has to stay declared
// before m_writes, which takes a reference to it, and m_config before both, because the parameter
// has been moved from by then.
Service::Service(Config config)
    : m_config(std::move(config)),
      m_outputs(new Outputs),
      m_audit(std::make_unique<Audit>(m_config.writes.auditFile)),
      m_writes(std::make_unique<WritePath>(*m_audit)),
      m_shared(std::make_shared<const Config>(m_config)) {
    m_audit->setLog([](Level level, const std::string& s) { Log(level, s); });
}

// Gives the write path its map from module name to line owner, module and permitted writes. The
// owners are raw pointers, so this has to run again whenever m_lines changes, and before a removed
// owner is destroyed. It takes m_linesMutex itself; the caller must not hold it.
void Service::updateWriteTargets() {
    std::map<std::string, WritePath::Target> targets;
    {
        std::lock_guard lock(m_linesMutex);
        for (std::size_t i = 0; i < m_lines.size() && i < m_config.lines.size(); ++i)
            for (const ModuleConfig& m : m_config.lines[i].modules)
                targets[m.name] = {m_lines[i]->owner.get(), m, AllowedWrites(m_config, m)};
    }
    m_writes->setTargets(std::move(targets));
    m_audit->setFile(m_config.writes.auditFile);
}

namespace {

// What the doors may write, said once at start and at each reload.
std::string PolicyText(const Config& c) {
    // reload() also compares this text between two configurations to decide whether the policy is
    // worth logging again, so whatever should count as a change of policy has to show up in it.
    if (c.writes.allow.empty()) return "writes: none (read-only)";
    std::string s = "writes: ";
    for (std::size_t i = 0; i < c.writes.allow.size(); ++i)
        s += (i ? ", " : "") + c.writes.allow[i];
    if (c.writes.fromAllowWrites)
        s += " (every channel value, from [modbus_tcp] allow_writes = true; [writes] allow "
             "names them one by one)";
    for (const LineConfig& l : c.lines)
        for (const ModuleConfig& m : l.modules)
            if (m.writes) {
                // Only a module with a list of its own is named. A list that is present but empty
                // reads "none", which differs from no list at all, where the module is left out of
                // the text.
                s += "; " + m.name + ": ";
                std::string names;
                for (const std::string& w : *m.writes) names += (names.empty() ? "" : ", ") + w;
                s += names.empty() ? "none" : names;
            }
    if (!c.writes.auditFile.empty()) s += "; audit in " + c.writes.auditFile;
    return s;
}

}  // namespace

// A second stop() finds the listeners reset and m_lines empty, so it does no harm after an
// explicit one. Without it a line thread still running would be destroyed while joinable, which
// terminates the process.
Service::~Service() {
    stop();
}

// Holds the lock for the whole walk so that a reload cannot swap the lines halfway through.
std::vector<LineView> Service::view() const {
    std::lock_guard lock(m_linesMutex);
    std::vector<LineView> v;
    for (const auto& l : m_lines)
        v.push_back({l->owner->config().port, l->owner->modules(), l->owner->stats()});
    return v;
}

// Called on a line's thread through the observer, and by reload() for the first state of new
// lines. The MQTT mutex is released before update(), so a slow update does not hold up stopMqtt()
// or the other lines.
void Service::publish(const ModuleState& m) {
    std::shared_ptr<MqttClient> c;
    {
        std::lock_guard lock(m_outputs->mqttMutex);
        c = m_outputs->mqtt;
    }
    if (c) c->update(m);
    if (const auto console = ConsoleOf(*m_outputs)) console->reading(m);
}

// Builds a line without starting its thread; start() and reload() do that once everything the
// callbacks reach is in place. The callbacks hold raw pointers to the Line and to this Service.
// Moving the unique_ptr from one vector to another is fine, since the Line itself stays where it
// is on the heap.
std::unique_ptr<Service::Line> Service::makeLine(const LineConfig& lc, const PollConfig& poll) {
    auto line = std::make_unique<Line>();
    PortChoice c = ChoosePort(lc.port);
    line->port = c.number;
    line->lib = MakeSystemSerialLib(c.table);
    line->owner = std::make_unique<LineOwner>(lc, poll, *line->lib, c.number, m_ticks, m_sleeper);
    Line* raw = line.get();
    const LineSettings settings = lc.settings;
    // The port choice and settings are captured by value because lc belongs to a configuration
    // that a reload replaces. A port that could not be chosen is reported here, when the owner
    // tries to open, so one bad port does not keep the other lines from starting.
    line->owner->setOpener([raw, c, settings]() -> std::string {
        if (!c.error.empty()) return c.error;
        // The port may still be open from an earlier attempt, so it is closed before each new one.
        raw->lib->sio_close(raw->port);
        const OpenResult r = OpenLine(*raw->lib, raw->port, settings, c.name);
        return r.ok ? std::string() : r.message;
    });
    // The console is looked up for each message because a reload may replace it. Messages below
    // Info go to the log alone; the flag passed on is true from Warning upwards.
    line->owner->setLog([this, port = lc.port](Level level, const std::string& s) {
        Log(level, s);
        // The console says why a line is not open.
        if (const auto console = ConsoleOf(*m_outputs); console && level >= Level::Info)
            console->lineNote(port, level >= Level::Warning, s);
    });
    line->owner->setObserver([this](const ModuleState& m) { publish(m); });
    line->owner->setTrace([this, port = lc.port](rtu::TraceKind kind, const Bytes& bytes) {
        if (const auto console = ConsoleOf(*m_outputs)) console->frame(port, kind, bytes);
    });
    return line;
}

// Three passes, in this order. Telling every owner to stop first lets them wind down side by side
// instead of one after another, and a port is closed only after its thread is joined, so it is not
// taken away in the middle of a transaction. Lines whose thread never started, as after a failed
// start, are not joinable and skip the second pass.
void Service::stopLines(std::vector<std::unique_ptr<Line>>& lines) {
    for (auto& l : lines)
        if (l) l->owner->stop();
    for (auto& l : lines)
        if (l && l->thread.joinable()) l->thread.join();
    for (auto& l : lines)
        if (l) l->lib->sio_close(l->port);
    lines.clear();
}

// Maps a Modbus TCP unit id to a line owner and station: a module with unit 5 at station 1 gives
// units[5] = {owner, 1}. If two modules had the same unit, the later one would win. Takes
// m_linesMutex, which is not recursive, so callers must not hold it.
std::map<int, ModbusServer::Route> Service::routes() {
    std::map<int, ModbusServer::Route> units;
    std::lock_guard lock(m_linesMutex);
    for (std::size_t i = 0; i < m_lines.size() && i < m_config.lines.size(); ++i)
        for (const ModuleConfig& m : m_config.lines[i].modules)
            units[m.unit] = {m_lines[i]->owner.get(), m.station};
    return units;
}

// Returns the empty text both when nothing is configured and when the server runs. The server is
// stored in m_outputs only after it has started, so after a failure stopHttp() finds nothing to
// stop.
std::string Service::startHttp() {
    if (!m_config.prometheus) return "";
    const ListenAddress& a = m_config.prometheus->listen;
    web::HttpServerOptions o;
    o.key = "prometheus.listen";
    o.host = a.host;
    o.port = a.port;
    const bool console = webSharesMetrics();
    if (console) ForConsole(o, *m_config.web);  // one server for both
    auto http = std::make_unique<web::HttpServer>(
        o, [this, console](const web::HttpRequest& req) { return serveHttp(req, console); });
    if (std::string e = http->start(); !e.empty()) return e;
    if (!a.loopback()) Log(Level::Warning, "metrics listen beyond this machine on " + a.text());
    const std::string scheme = http->tls() ? "https://" : "http://";
    m_outputs->http = std::move(http);
    Log(Level::Info, "metrics at " + scheme + a.text() + "/metrics");
    if (console) Log(Level::Info, "console at " + scheme + a.text() + "/");
    return "";
}

ServiceView Service::serviceView() const {
    ServiceView v;
    v.version = KV52_VERSION;
    if (m_config.mqtt) {
        std::lock_guard lock(m_outputs->mqttMutex);
        // A client that is configured but not there at the moment, as during a restart, counts as
        // not connected.
        v.mqttConnected = m_outputs->mqtt && m_outputs->mqtt->connected();
        v.broker = m_config.mqtt->host + ":" + std::to_string(m_config.mqtt->port);
    }
    return v;
}

// startHttp() and startWeb() both ask this: when it is true the first serves the console too and
// the second does nothing, so the one address is not bound twice.
bool Service::webSharesMetrics() const {
    return m_config.web && m_config.prometheus && m_config.web->listen == m_config.prometheus->listen;
}

namespace {

// A module's profile read: the blocks of profile::ModuleReadPlan one after another through the
// line owner's queue, as a client's requests.
struct ProfileRead : std::enable_shared_from_this<ProfileRead> {
    static constexpr int kClient = -2;
    LineOwner* owner = nullptr;
    std::uint8_t station = 0;
    std::vector<profile::Block> plan;
    std::size_t next = 0;
    RegisterValues words;
    web::Console::Sources::ReadDone done;

    // Sends one block and returns; the reply stores its words and calls step() again, so this read
    // has at most one request in the queue at a time. The callback holds a shared_ptr to the
    // object, which keeps it alive after readModule() has returned, and that is why it must be
    // created with make_shared.
    void step() {
        if (next == plan.size()) return done(std::move(words), "");
        const profile::Block b = plan[next];
        const Bytes req = rtu::ReadHoldingRequest(station, b.start, b.count);
        // A good reply holds station, function and byte count (3 bytes), two bytes per register
        // and a two-byte CRC: for 2 registers at least 5 + 4 = 9 bytes. Anything shorter, or any
        // other outcome, ends the whole read, and the words gathered so far are dropped.
        owner->submit(kClient, req, [self = shared_from_this(), b](const rtu::Reply& r) {
            if (r.outcome != rtu::Outcome::Ok || r.frame.size() < 5u + 2u * b.count)
                return self->done(std::nullopt, r.detail.empty() ? "no reply" : r.detail);
            // Registers come high byte first. Register 0 lies in bytes 3 and 4, register 1 in
            // bytes 5 and 6; the bytes 0x12 0x34 make 0x1234.
            for (std::uint16_t i = 0; i < b.count; ++i)
                self->words[static_cast<std::uint16_t>(b.start + i)] =
                    static_cast<std::uint16_t>(r.frame[3 + 2 * i] << 8 | r.frame[4 + 2 * i]);
            ++self->next;
            self->step();
        });
    }
};

}  // namespace

void Service::readModule(const std::string& module,
                         std::function<void(std::optional<RegisterValues>, std::string)> done) {
    auto job = std::make_shared<ProfileRead>();
    {
        std::lock_guard lock(m_linesMutex);
        for (std::size_t i = 0; i < m_lines.size() && i < m_config.lines.size(); ++i)
            for (const ModuleConfig& m : m_config.lines[i].modules)
                if (m.name == module) {
                    job->owner = m_lines[i]->owner.get();
                    job->station = static_cast<std::uint8_t>(m.station);
                }
    }
    // The owner is still null when no configured module matched, and the caller hears of it at
    // once, before anything is queued.
    if (!job->owner) return done(std::nullopt, "no module of that name is polled");
    job->plan = profile::ModuleReadPlan();
    job->done = std::move(done);
    job->step();
}

// Brings the console into line with the configuration: dropped when it is no longer configured,
// given the new settings when there is one, otherwise built. Keeping an existing console keeps its
// sessions.
void Service::makeConsole() {
    if (!m_config.web) {
        std::lock_guard lock(m_outputs->consoleMutex);
        m_outputs->console.reset();
        return;
    }
    if (const auto c = ConsoleOf(*m_outputs)) {
        c->setWeb(*m_config.web);
        c->reconfigured();
        return;
    }
    web::Console::Sources s;
    s.lines = [this] { return view(); };
    // The configuration comes from m_shared and not from m_config, because the console calls this
    // from its own threads and m_shared is replaced under m_sharedMutex.
    s.config = [this] {
        std::lock_guard lock(m_sharedMutex);
        return *m_shared;
    };
    s.wallMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    s.service = [this] { return serviceJson(); };
    s.write = [this](WriteRequest r, WriteDone done) { m_writes->write(std::move(r), std::move(done)); };
    s.audit = [this](AuditEntry e) { m_audit->add(std::move(e)); };
    s.recentAudit = [this] { return m_audit->recentJson(100); };
    s.allowed = [this](const ModuleConfig& m) {
        std::lock_guard lock(m_sharedMutex);
        return AllowedWrites(*m_shared, m);
    };
    // n is the line's position in m_lines, the same order view() gives. A reload may have
    // shortened the list since the caller saw it; false then tells that the job was not handed
    // over.
    s.lend = [this](std::size_t n, LineOwner::LoanJob job) {
        std::lock_guard lock(m_linesMutex);
        if (n >= m_lines.size() || !m_lines[n] || !m_lines[n]->owner) return false;
        m_lines[n]->owner->lend(std::move(job));
        return true;
    };
    s.readModule = [this](const std::string& module, web::Console::Sources::ReadDone done) {
        readModule(module, std::move(done));
    };
    auto console = std::make_shared<web::Console>(*m_config.web, std::move(s), m_ticks);
    // Users that cannot be read are logged but do not stop the console from being set up, so the
    // start or reload goes on.
    if (const std::string e = console->reloadUsers(); !e.empty()) Log(Level::Error, e);
    std::lock_guard lock(m_outputs->consoleMutex);
    m_outputs->console = std::move(console);
}

std::string Service::startWeb() {
    if (!m_config.web || webSharesMetrics()) return "";
    const WebConfig& w = *m_config.web;
    web::HttpServerOptions o;
    o.key = "web.listen";
    o.host = w.listen.host;
    o.port = w.listen.port;
    ForConsole(o, w);
    // The handler looks the console up for each request instead of keeping it, so a reload can put
    // a new console behind a listener that goes on running.
    auto server = std::make_unique<web::HttpServer>(o, [this](const web::HttpRequest& req) {
        if (const auto c = ConsoleOf(*m_outputs)) return c->handle(req);
        return web::HttpResponse::Text(503, "the console is stopping\n");
    });
    if (std::string e = server->start(); !e.empty()) return e;
    if (!w.listen.loopback())
        Log(Level::Warning, "console listens beyond this machine on " + w.listen.text());
    Log(Level::Info, std::string("console at ") + (server->tls() ? "https://" : "http://") +
                         w.listen.text() + "/");
    m_outputs->web = std::move(server);
    return "";
}

void Service::stopWeb() {
    if (!m_outputs->web) return;
    m_outputs->web->stop();
    m_outputs->web.reset();
}

// Without a console there is nothing to read, which counts as success.
std::string Service::reloadUsers() {
    const auto c = ConsoleOf(*m_outputs);
    return c ? c->reloadUsers() : std::string();
}

void Service::setConfigPath(std::string path) {
    std::lock_guard lock(m_sharedMutex);
    m_configPath = std::move(path);
}

void Service::noteReload(std::string result) {
    std::lock_guard lock(m_sharedMutex);
    m_lastReload = std::move(result);
}

// Copies the configuration pointer under the lock and works on the copy afterwards, so the whole
// page describes one configuration even if a reload ends meanwhile. What is not configured, or has
// not happened yet, becomes null.
std::string Service::serviceJson() {
    nlohmann::json j;
    std::shared_ptr<const Config> c;
    {
        std::lock_guard lock(m_sharedMutex);
        c = m_shared;
        j["config_file"] = m_configPath;
        j["last_reload"] = m_lastReload.empty() ? nlohmann::json() : nlohmann::json(m_lastReload);
    }
    if (c->mqtt) {
        std::shared_ptr<MqttClient> m;
        {
            std::lock_guard lock(m_outputs->mqttMutex);
            m = m_outputs->mqtt;
        }
        // Without a client the figures are those of a default Figures. "waiting" is what was
        // handed over but not confirmed: 7 handed and 5 confirmed give 2, and it stays at 0 if
        // confirmed is not the smaller one.
        const MqttClient::Figures f = m ? m->figures() : MqttClient::Figures{};
        j["mqtt"] = {{"broker", c->mqtt->host + ":" + std::to_string(c->mqtt->port)},
                     {"prefix", c->mqtt->prefix},
                     {"connected", m && m->connected()},
                     {"last_publish", f.lastPublishMs ? nlohmann::json(f.lastPublishMs) : nlohmann::json()},
                     {"waiting", f.handed > f.confirmed ? f.handed - f.confirmed : 0}};
    } else {
        j["mqtt"] = nullptr;
    }
    j["prometheus"] = c->prometheus ? nlohmann::json(c->prometheus->listen.text()) : nlohmann::json();
    j["prometheus_scrapes"] = m_scrapes.load();
    j["modbus_tcp"] = c->modbusTcp ? nlohmann::json(c->modbusTcp->listen.text()) : nlohmann::json();
    return j.dump();
}

// /metrics and /healthz are answered here even when the console shares the listener. Any other
// path goes to the console before the method check below, so the console decides on its own
// methods.
web::HttpResponse Service::serveHttp(const web::HttpRequest& req, bool console) {
    if (req.path != "/metrics" && req.path != "/healthz") {
        if (console)
            if (const auto c = ConsoleOf(*m_outputs)) return c->handle(req);
        return web::HttpResponse::Text(404, "not found\n");
    }
    if (req.method != "GET" && req.method != "HEAD") {
        web::HttpResponse r = web::HttpResponse::Text(405, "GET only\n");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
    }
    if (req.path == "/healthz") {
        // The verdict is in the status code as well as in the body, so a probe need not parse the
        // JSON; no-store keeps a cache from answering with an old one.
        const Health h = CheckHealth(view(), serviceView());
        web::HttpResponse r =
            web::HttpResponse::Text(h.healthy ? 200 : 503, h.json, "application/json");
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
    }
    ++m_scrapes;
    return web::HttpResponse::Text(200, RenderMetrics(view(), serviceView()),
                                   "text/plain; version=0.0.4; charset=utf-8");
}

void Service::stopHttp() {
    if (!m_outputs->http) return;
    m_outputs->http->stop();
    m_outputs->http.reset();
}

// Everything the client should know is handed to it before start(): the write permissions, the
// topics to clear and the latest state of each module. It reaches m_outputs, and so publish(),
// only once it has started.
std::string Service::startMqtt() {
    if (!m_config.mqtt) return "";
    auto mqtt = std::make_shared<MqttClient>(m_config.name, *m_config.mqtt, m_ticks);
    mqtt->setWritePath(m_writes.get());
    for (const LineConfig& l : m_config.lines)
        for (const ModuleConfig& m : l.modules) mqtt->setWritable(m.name, AllowedWrites(m_config, m));
    for (const std::string& name : m_retired) mqtt->retire(name);
    {
        std::lock_guard lock(m_linesMutex);
        // During a reload m_lines still holds the old lines here. The states of retired modules
        // are left out, or the topics about to be cleared would be filled again.
        for (auto& l : m_lines)
            for (const ModuleState& m : l->owner->modules())
                if (std::find(m_retired.begin(), m_retired.end(), m.config.name) == m_retired.end())
                    mqtt->update(m);
    }
    if (const std::string e = mqtt->start(); !e.empty()) return e;
    std::lock_guard lock(m_outputs->mqttMutex);
    m_outputs->mqtt = std::move(mqtt);
    return "";
}

// The pointer is swapped out under the lock and the client stopped outside it, so line threads
// that want to publish do not wait for the goodbye; they find null and go on.
void Service::stopMqtt() {
    std::shared_ptr<MqttClient> c;
    {
        std::lock_guard lock(m_outputs->mqttMutex);
        c.swap(m_outputs->mqtt);
    }
    if (c) c->stop();  // says offline
}

// Needs m_lines to be filled, since the routes come from there. In a reload the server starts with
// the old lines' routes, and setRoutes() gives it the new ones once the lines have been exchanged.
std::string Service::startModbus() {
    if (!m_config.modbusTcp) return "";
    auto server =
        std::make_unique<ModbusServer>(*m_config.modbusTcp, routes(), m_ticks, m_writes.get());
    if (const std::string e = server->start(); !e.empty()) return e;
    m_outputs->modbus = std::move(server);
    return "";
}

void Service::stopModbus() {
    if (!m_outputs->modbus) return;
    m_outputs->modbus->stop();
    m_outputs->modbus.reset();
}

// The lines are built first because the Modbus routes and the MQTT client's first states are taken
// from them, but their threads start last, after every listener is up.
std::string Service::start() {
    {
        std::lock_guard lock(m_linesMutex);
        for (const LineConfig& lc : m_config.lines) m_lines.push_back(makeLine(lc, m_config.poll));
    }
    updateWriteTargets();
    Log(Level::Info, PolicyText(m_config));
    makeConsole();
    // Every listener is bound before anything talks to the broker or a line: a port taken
    // (another instance running, say) ends the start with nothing sent anywhere.
    using Step = std::string (Service::*)();
    for (const Step step : {Step{&Service::startHttp}, Step{&Service::startWeb},
                            Step{&Service::startModbus}, Step{&Service::startMqtt}})
        if (const std::string e = (this->*step)(); !e.empty()) {
            // Undoes the steps that succeeded and drops the lines, whose threads have not been
            // started yet.
            stop();
            return e;
        }
    for (auto& l : m_lines) l->thread = std::thread([o = l->owner.get()] { o->run(); });
    m_running = true;
    Log(Level::Info, "polling " + std::to_string(m_lines.size()) + " line(s)");
    return "";
}

// The listeners go first so that no new requests arrive, then the lines, and the MQTT client last,
// because the line threads may publish through it until they are joined. The lines are moved out
// under the lock and joined outside it, as joining may take as long as a transaction.
void Service::stop() {
    stopModbus();
    stopWeb();
    stopHttp();
    std::vector<std::unique_ptr<Line>> lines;
    {
        std::lock_guard lock(m_linesMutex);
        lines.swap(m_lines);
    }
    stopLines(lines);
    stopMqtt();
    m_running = false;
}

// Works in two stages. Changing the listeners can fail and is rolled back; once they have all
// switched, exchanging the lines has no error return. Everything compared with the configuration
// in force has to be compared before m_config is overwritten.
std::string Service::reload(Config next) {
    const ReloadPlan plan = PlanReload(m_config, next);
    const Config old = m_config;

    // The listeners whose own settings changed, first: when one cannot start, the ones
    // switched already go back and nothing else has changed.
    struct Listener {
        bool changed;
        std::function<std::string()> start;
        std::function<void()> stop;
    };
    // The console shares the metrics' listener when they name one address: a change of either
    // starts both again.
    const bool web = !(m_config.web == next.web);
    const Listener listeners[] = {
        {plan.prometheus || web, [this] { return startHttp(); }, [this] { stopHttp(); }},
        {web, [this] { return startWeb(); }, [this] { stopWeb(); }},
        {plan.modbusTcp, [this] { return startModbus(); }, [this] { stopModbus(); }},
        {plan.mqtt, [this] { return startMqtt(); }, [this] { stopMqtt(); }}};
    // Copies only what the listeners start from. Lines, poll periods and writes stay the old ones
    // until m_lines is exchanged, because routes() and updateWriteTargets() pair the two by index.
    const auto take = [&](const Config& from) {
        m_config.name = from.name;
        m_config.prometheus = from.prometheus;
        m_config.modbusTcp = from.modbusTcp;
        m_config.mqtt = from.mqtt;
        m_config.web = from.web;
    };
    // Set before the loop because startMqtt() reads it.
    m_retired = plan.retired;
    for (std::size_t i = 0; i < std::size(listeners); ++i) {
        if (!listeners[i].changed) continue;
        listeners[i].stop();
        take(next);
        const std::string e = listeners[i].start();
        if (e.empty()) continue;
        take(old);
        // The old configuration still has these modules, so the old client, when started again,
        // must publish them and not clear them.
        m_retired.clear();
        // Counts down from i to 0 without the unsigned index wrapping: with i = 2 it visits 2, 1,
        // 0. Listener i is only started, as its failed start left nothing to stop; the earlier
        // ones are running with the new settings and are stopped first. One that does not come
        // back is logged and the rest still get their turn.
        for (std::size_t j = i + 1; j-- > 0;) {
            if (!listeners[j].changed) continue;
            if (j != i) listeners[j].stop();
            if (const std::string e2 = listeners[j].start(); !e2.empty()) Log(Level::Error, e2);
        }
        return e;
    }
    take(next);

    // The lines.
    std::vector<std::unique_ptr<Line>> gone;
    std::vector<Line*> fresh;
    {
        // Sized for the new configuration and filled by newIndex, so that entry n belongs to
        // next.lines[n] whatever order the plan has.
        std::vector<std::unique_ptr<Line>> lines(next.lines.size());
        std::lock_guard lock(m_linesMutex);
        for (const LinePlan& lp : plan.lines) {
            // The index is -1 for a line on the side where it does not exist and turns into a huge
            // number here; each case below uses only the indexes its action has.
            const auto o = static_cast<std::size_t>(lp.oldIndex);
            const auto n = static_cast<std::size_t>(lp.newIndex);
            switch (lp.action) {
                case LineAction::Keep:
                    lines[n] = std::move(m_lines[o]);
                    break;
                case LineAction::Update:
                    lines[n] = std::move(m_lines[o]);
                    lines[n]->owner->reconfigure(next.lines[n].modules, next.poll);
                    break;
                case LineAction::Restart:
                    // The old line waits in gone while the case below builds its successor. Both
                    // can exist for a while because makeLine() does not open the port; the new
                    // owner does that on its own thread, started at the end.
                    gone.push_back(std::move(m_lines[o]));
                    [[fallthrough]];
                case LineAction::Open:
                    lines[n] = makeLine(next.lines[n], next.poll);
                    fresh.push_back(lines[n].get());
                    break;
                case LineAction::Close:
                    gone.push_back(std::move(m_lines[o]));
                    break;
            }
            if (lp.action != LineAction::Keep)
                Log(Level::Info, "line " + lp.port + ": " + LineActionName(lp.action));
        }
        m_lines.swap(lines);
    }
    // The texts are compared too, because a module's own list of writes is kept with the module
    // and not in the writes section. This has to come before next is moved from.
    const bool policy = !(m_config.writes == next.writes) || PolicyText(m_config) != PolicyText(next);
    m_config = std::move(next);
    // No request goes to a line that is closing from here on; then the old owners finish the
    // transaction on the wire and give their ports back before the new ones open them.
    updateWriteTargets();
    if (policy) Log(Level::Info, PolicyText(m_config));
    // The server holds raw pointers to the owners, so it gets the new routes before stopLines()
    // destroys the old ones.
    if (m_outputs->modbus) m_outputs->modbus->setRoutes(routes());
    stopLines(gone);
    if (!plan.mqtt) {
        std::shared_ptr<MqttClient> c;
        {
            std::lock_guard lock(m_outputs->mqttMutex);
            c = m_outputs->mqtt;
        }
        if (c) {
            for (const LineConfig& line : m_config.lines)
                for (const ModuleConfig& m : line.modules) {
                    // A module that an earlier reload retired may be back under the same name, so
                    // each name in force is revived before its permissions are set.
                    c->revive(m.name);
                    c->setWritable(m.name, AllowedWrites(m_config, m));
                }
            for (const std::string& name : plan.retired) c->retire(name);
        }
    }
    {
        std::lock_guard lock(m_sharedMutex);
        // Threads still working with the previous configuration keep it alive through their own
        // pointer.
        m_shared = std::make_shared<const Config>(m_config);
    }
    // A new trend length or pages' folder needs a console of its own (its sessions end).
    if (const auto c = ConsoleOf(*m_outputs);
        c && m_config.web && old.web && (old.web->trendMinutes != m_config.web->trendMinutes || old.web->root != m_config.web->root)) {
        // c still holds the old console while this lock is held, so its destructor cannot run
        // under the mutex.
        std::lock_guard lock(m_outputs->consoleMutex);
        m_outputs->console.reset();
    }
    makeConsole();
    // The first states are published after makeConsole(), so that a new console gets them too, and
    // before the threads start, so that they cannot arrive after a real reading and replace it.
    for (Line* l : fresh)
        for (const ModuleState& m : l->owner->modules()) publish(m);
    for (Line* l : fresh) l->thread = std::thread([o = l->owner.get()] { o->run(); });
    return "";
}

// Seconds a stop may take before the process ends without finishing it.
constexpr unsigned kStopLimitS = 20;

int RunService(const std::string& path, Config config) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Every thread started from here on inherits the mask; only sigwait below takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // With SIGPIPE ignored, writing to a connection the other side has closed fails with an error
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    MqttLibraryInit();

    auto service = std::make_unique<Service>(std::move(config));
    service->setConfigPath(path);
    if (const std::string e = service->start(); !e.empty()) {
        Log(Level::Error, e);
        return 1;
    }
    NotifySystemd("READY=1");
    const auto reload = [&] {
        Log(Level::Info, "SIGHUP: reading " + path + " again");
        // The file is read and checked in full before the service is touched. Each error goes to
        // the log, but the service page keeps only the first.
        ConfigResult r = LoadConfig(path);
        if (!r.config) {
            for (const auto& e : r.errors)
                Log(Level::Error, "configuration refused, the old one stays: " + e.text(path));
            service->noteReload("refused: " + (r.errors.empty() ? std::string() : r.errors[0].text(path)));
            return;
        }
        if (const std::string e = service->reload(std::move(*r.config)); !e.empty()) {
            Log(Level::Error, "configuration refused, the old one stays: " + e);
            service->noteReload("refused: " + e);
            return;
        }
        // The users are read again at every successful reload, even if the configuration is the
        // same. A refusal here does not take back the new configuration, which is still noted as
        // in force.
        if (const std::string e = service->reloadUsers(); !e.empty())
            Log(Level::Error, "console users refused, the old ones stay: " + e);
        service->noteReload("in force");
        Log(Level::Info, "configuration " + path + " in force");
    };
    // systemd's watchdog hears from this loop twice per interval it asked for.
    const std::chrono::microseconds watchdog = WatchdogInterval();
    // Half the interval, split into whole seconds and the rest, as tv_nsec must stay below
    // 1000000000: an interval of 5 s gives 2 s and 500000000 ns.
    const auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(watchdog / 2);
    timespec beat{};
    beat.tv_sec = static_cast<time_t>(half.count() / 1000000000);
    beat.tv_nsec = static_cast<long>(half.count() % 1000000000);
    if (watchdog.count() > 0) NotifySystemd("WATCHDOG=1");
    for (;;) {
        // Without a watchdog the wait has no limit. With one it ends after half the interval with
        // EAGAIN, which is the moment for the next sign of life; an interrupted wait just starts
        // again.
        const int sig =
            watchdog.count() > 0 ? sigtimedwait(&set, nullptr, &beat) : sigwaitinfo(&set, nullptr);
        if (sig < 0) {
            if (errno == EAGAIN) NotifySystemd("WATCHDOG=1");
            continue;
        }
        if (sig == SIGHUP) {
            NotifySystemd("RELOADING=1");
            reload();
            // Sent after a refused reload as well, since the service then goes on with the old
            // configuration.
            NotifySystemd("READY=1");
            continue;
        }
        NotifySystemd("STOPPING=1");
        Log(Level::Info, sig == SIGTERM ? "SIGTERM: stopping" : "SIGINT: stopping");
        // A stop that cannot finish (a line or a broker that does not let go) still ends the
        // process: SIGALRM is not blocked and ends it by its default action.
        alarm(kStopLimitS);
        // The Service destructor calls stop() again on return and finds nothing left to do; the
        // alarm keeps running until the process has ended, so it covers that part too.
        service->stop();
        return 0;
    }
}

}  // namespace kv52::daemon
