#include "daemon/service.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <map>

#include "cli/line.h"
#include "daemon/log.h"
#include "daemon/modbus_server.h"
#include "daemon/mqtt_client.h"
#include "serial/port_table.h"
#include "serial/sio_system.h"

namespace kv52::daemon {

namespace {

// The number a port given by its path or URL gets; above the COM numbers people use.
constexpr int kPathPort = 1000;

struct PortChoice {
    PortTable table;
    int number = 0;
    std::string name;
    std::string error;
};

// A COM number ("3", "COM3") of the port table in force, or a path or URL as it is.
PortChoice ChoosePort(const std::string& port) {
    PortChoice c;
    std::string digits = port;
    if (digits.size() > 3 && (digits.rfind("COM", 0) == 0 || digits.rfind("com", 0) == 0))
        digits = digits.substr(3);
    if (!digits.empty() && digits.size() <= 4 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
        std::string error;
        c.table = PortTable::FromEnvironment(&error);
        c.number = std::stoi(digits);
        c.name = "COM" + digits;
        if (!error.empty()) c.error = error;
        if (const auto path = c.table.path(c.number))
            c.name += " (" + *path + ")";
        else if (c.error.empty())
            c.error = c.name + " is not in the port table (KV52_PORTS=\"" + digits +
                      "=/dev/ttyUSB0\" adds one, or give the device path)";
        return c;
    }
    c.number = kPathPort;
    c.name = port;
    c.table = PortTable({{c.number, port}});
    return c;
}

LineSettings Settings(const LineConfig& l) {
    LineSettings s;
    s.baud = l.baud;
    s.parity = l.parity == LineParity::Odd    ? Parity::Odd
               : l.parity == LineParity::Even ? Parity::Even
                                              : Parity::None;
    s.stopBits = l.stop;
    return s;
}

}  // namespace

struct Service::Outputs {
    std::unique_ptr<ModbusServer> modbus;
    std::unique_ptr<MqttClient> mqtt;
    std::unique_ptr<httplib::Server> http;
    std::thread httpThread;
};

Service::Service(Config config) : m_config(std::move(config)), m_outputs(new Outputs) {}

Service::~Service() {
    stop();
}

std::vector<LineView> Service::view() const {
    std::vector<LineView> v;
    for (const auto& l : m_lines)
        v.push_back({l->owner->config().port, l->owner->modules(), l->owner->stats()});
    return v;
}

std::string Service::start() {
    for (const LineConfig& lc : m_config.lines) {
        auto line = std::make_unique<Line>();
        PortChoice c = ChoosePort(lc.port);
        line->port = c.number;
        line->lib = MakeSystemSerialLib(c.table);
        line->owner = std::make_unique<LineOwner>(lc, m_config.poll, *line->lib, c.number, m_ticks,
                                                  m_sleeper);
        Line* raw = line.get();
        const LineSettings settings = Settings(lc);
        line->owner->setOpener([raw, c, settings]() -> std::string {
            if (!c.error.empty()) return c.error;
            raw->lib->sio_close(raw->port);
            const cli::OpenResult r = cli::OpenLine(*raw->lib, raw->port, settings, c.name);
            return r.ok ? std::string() : r.message;
        });
        line->owner->setLog([](const std::string& s) { Log(Level::Warning, s); });
        m_lines.push_back(std::move(line));
    }

    if (m_config.prometheus) {
        const ListenAddress& a = m_config.prometheus->listen;
        auto http = std::make_unique<httplib::Server>();
        http->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(RenderMetrics(view()), "text/plain; version=0.0.4; charset=utf-8");
        });
        if (!http->bind_to_port(a.host, a.port)) {
            m_lines.clear();
            return "prometheus.listen: cannot listen on " + a.text() +
                   " (in use, or not an address of this machine)";
        }
        if (!a.loopback()) Log(Level::Warning, "metrics listen beyond this machine on " + a.text());
        m_outputs->http = std::move(http);
        m_outputs->httpThread =
            std::thread([h = m_outputs->http.get()] { h->listen_after_bind(); });
        Log(Level::Info, "metrics at http://" + a.text() + "/metrics");
    }

    if (m_config.mqtt) {
        auto mqtt = std::make_unique<MqttClient>(m_config.name, *m_config.mqtt);
        for (const std::string& name : m_retired) mqtt->retire(name);
        for (auto& l : m_lines) {
            for (const ModuleState& m : l->owner->modules()) mqtt->update(m);
            l->owner->setObserver([c = mqtt.get()](const ModuleState& m) { c->update(m); });
        }
        if (const std::string e = mqtt->start(); !e.empty()) {
            stop();
            return e;
        }
        m_outputs->mqtt = std::move(mqtt);
    }

    if (m_config.modbusTcp) {
        std::map<int, ModbusServer::Route> units;
        for (auto& l : m_lines)
            for (const ModuleConfig& m : l->owner->config().modules)
                units[m.unit] = {l->owner.get(), m.station};
        auto server = std::make_unique<ModbusServer>(*m_config.modbusTcp, std::move(units));
        if (const std::string e = server->start(); !e.empty()) {
            stop();
            return e;
        }
        m_outputs->modbus = std::move(server);
    }

    for (auto& l : m_lines) l->thread = std::thread([o = l->owner.get()] { o->run(); });
    m_running = true;
    Log(Level::Info, "polling " + std::to_string(m_lines.size()) + " line(s)");
    return "";
}

void Service::stop() {
    if (m_outputs->modbus) {
        m_outputs->modbus->stop();
        m_outputs->modbus.reset();
    }
    if (m_outputs->http) {
        m_outputs->http->stop();
        if (m_outputs->httpThread.joinable()) m_outputs->httpThread.join();
        m_outputs->http.reset();
    }
    for (auto& l : m_lines) l->owner->stop();
    for (auto& l : m_lines)
        if (l->thread.joinable()) l->thread.join();
    for (auto& l : m_lines) l->lib->sio_close(l->port);
    if (m_outputs->mqtt) {
        m_outputs->mqtt->stop();  // says offline
        m_outputs->mqtt.reset();
    }
    m_lines.clear();
    m_running = false;
}

int RunService(const std::string& path, Config config) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // Every thread started from here on inherits the mask; only sigwait below takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    MqttLibraryInit();

    auto service = std::make_unique<Service>(std::move(config));
    if (const std::string e = service->start(); !e.empty()) {
        Log(Level::Error, e);
        return 1;
    }
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) {
            Log(Level::Info, "SIGHUP: reading " + path + " again");
            ConfigResult r = LoadConfig(path);
            if (!r.config) {
                for (const auto& e : r.errors)
                    Log(Level::Error, "configuration refused, the old one stays: " + e.text(path));
                continue;
            }
            Config old = service->config();
            std::vector<std::string> retired;
            for (const LineConfig& ol : old.lines)
                for (const ModuleConfig& om : ol.modules) {
                    bool kept = false;
                    for (const LineConfig& nl : r.config->lines)
                        for (const ModuleConfig& nm : nl.modules) kept = kept || nm.name == om.name;
                    if (!kept) retired.push_back(om.name);
                }
            service->stop();
            service = std::make_unique<Service>(std::move(*r.config));
            service->setRetired(retired);
            if (const std::string e = service->start(); !e.empty()) {
                Log(Level::Error, e + "; going on with the old configuration");
                service = std::make_unique<Service>(std::move(old));
                if (const std::string e2 = service->start(); !e2.empty()) {
                    Log(Level::Error, e2);
                    return 1;
                }
            }
            Log(Level::Info, "configuration " + path + " in force");
            continue;
        }
        Log(Level::Info, sig == SIGTERM ? "SIGTERM: stopping" : "SIGINT: stopping");
        service->stop();
        return 0;
    }
}

}  // namespace kv52::daemon
