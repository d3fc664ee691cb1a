// kv52d as a whole: a line owner on a thread of its own per configured line, and the outputs
// the configuration switches on (Prometheus, MQTT, Modbus TCP), all reading from the owners.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/audit.h"
#include "daemon/config.h"
#include "daemon/line_owner.h"
#include "daemon/metrics.h"
#include "daemon/modbus_server.h"
#include "daemon/web/http.h"
#include "daemon/write_path.h"
#include "platform/steady_clock.h"
#include "serial/sio.h"

namespace kv52::daemon {

class Service {
  public:
    explicit Service(Config config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Opens the listeners and starts the lines; the empty text, else why it cannot run (a
    // listener that cannot be opened). Nothing keeps running after a failed start.
    std::string start();
    // Finishes the transactions on the wire, says offline where it said online, and stops.
    void stop();

    // Modules of an earlier configuration that this one no longer has: their retained topics
    // are cleared at start.
    void setRetired(std::vector<std::string> names) { m_retired = std::move(names); }

    // Goes on with `next` while running (see daemon/reload.h): lines whose settings did not
    // change keep their owner, connection and poll state; lines removed are closed, lines added
    // opened, lines whose line settings changed closed and opened again; a listener starts
    // again only when its own settings changed. The empty text, else why not (a listener that
    // cannot be opened): then the configuration in force stays as it was, whole.
    std::string reload(Config next);

    const Config& config() const { return m_config; }
    std::vector<LineView> view() const;
    ServiceView serviceView() const;

    // The console reads the users file again (SIGHUP); the empty text, else why not.
    std::string reloadUsers();
    // What the console's service page says of the configuration: its file, the last reload.
    void setConfigPath(std::string path);
    void noteReload(std::string result);

    // The one write path of every door (see daemon/write_path.h), and its audit: the console's
    // writes go through writePath().write, its GET /api/audit answers audit().recentJson().
    WritePath& writePath() { return *m_writes; }
    const Audit& audit() const { return *m_audit; }

    struct Outputs;  // the listeners and clients; public for the .cpp's helpers

  private:
    struct Line {
        std::unique_ptr<ISerialLib> lib;
        int port = 0;
        std::unique_ptr<LineOwner> owner;
        std::thread thread;
    };

    std::unique_ptr<Line> makeLine(const LineConfig& lc, const PollConfig& poll);
    static void stopLines(std::vector<std::unique_ptr<Line>>& lines);
    std::map<int, ModbusServer::Route> routes();
    std::string startHttp();
    void stopHttp();
    web::HttpResponse serveHttp(const web::HttpRequest& req, bool console);
    void makeConsole();
    // Every value of a module's profile, read through its line owner's queue.
    void readModule(const std::string& module,
                    std::function<void(std::optional<RegisterValues>, std::string)> done);
    std::string startWeb();
    void stopWeb();
    bool webSharesMetrics() const;
    std::string serviceJson();
    std::string startMqtt();
    void stopMqtt();
    std::string startModbus();
    void stopModbus();
    void publish(const ModuleState& m);
    // The write path's modules and policy from the configuration in force and the lines.
    void updateWriteTargets();

    Config m_config;
    SteadyTickCounter m_ticks;
    RealSleeper m_sleeper;
    mutable std::mutex m_linesMutex;  // guards m_lines: the metrics page reads it
    std::vector<std::unique_ptr<Line>> m_lines;
    std::unique_ptr<Outputs> m_outputs;
    bool m_running = false;
    std::vector<std::string> m_retired;
    std::atomic<std::uint64_t> m_scrapes{0};  // /metrics answered
    std::unique_ptr<Audit> m_audit;
    std::unique_ptr<WritePath> m_writes;
    mutable std::mutex m_sharedMutex;  // guards what follows: the console's threads read them
    std::shared_ptr<const Config> m_shared;  // the configuration in force
    std::string m_configPath;
    std::string m_lastReload;
};

// Runs until SIGTERM or SIGINT (exit code 0); SIGHUP reads `path` again and, when it is
// good, continues with it (a bad one is refused, with the key named, and the old one kept).
int RunService(const std::string& path, Config config);

}  // namespace kv52::daemon
