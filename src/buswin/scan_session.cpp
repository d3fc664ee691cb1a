#include "buswin/scan_session.h"

#include <algorithm>
#include <sstream>

#include "bus/reach.h"
#include "module/module_values.h"
#include "module/register_map.h"
#include "module/ui_text.h"
#include "serial/sio.h"
#include "serial/sio_net.h"

namespace kv52::buswin {

namespace {

std::string Shown(std::string_view value, const std::vector<std::uint16_t>& block,
                  std::uint16_t reg) {
    const ValueDef* v = FindValue(value);
    const std::size_t at = reg - regs::kModuleBlockStart;
    if (!v || at >= block.size()) return {};
    return catalog::Show(*v->value, block[at], catalog::kBusWindowWording);
}

}  // namespace

ScanRow RowOf(const bus::FoundModule& m) {
    ScanRow r;
    r.station = m.station;
    r.line = m.line;
    r.collision = m.collision;
    if (!m.collision) {
        r.id = Shown("id", m.block, regs::kRandomId);
        r.moduleTemp = Shown("module-temp", m.block, regs::kModuleTemp);
    }
    return r;
}

std::string ParityText(bus::Parity p) {
    switch (p) {
        case bus::Parity::Odd:
            return "Odd";
        case bus::Parity::Even:
            return "Even";
        case bus::Parity::None:
            break;
    }
    return "None";
}

std::string ScanCsv(const std::vector<ScanRow>& rows) {
    std::ostringstream o;
    o << "station,baud,parity,stop,id,module-temp,state\r\n";
    for (const ScanRow& r : rows) {
        o << r.station << ',' << r.line.baud << ',' << ParityText(r.line.parity) << ','
          << r.line.stopBits << ',' << r.id << ',' << r.moduleTemp << ','
          << (r.collision ? "collision" : "ok") << "\r\n";
    }
    return o.str();
}

void AllowForNetwork(bus::AutoTimeout& timing, cComm& c) {
    if (const auto net = NetLineOf(c.Library(), c.PortNo())) timing.allowNetwork(*net);
}

long OwnRateOf(cComm& c) {
    return bus::OwnRate(NetLineOf(c.Library(), c.PortNo()), c.Line());
}

ScanSession::ScanSession(Deps deps, Events events)
    : m_deps(std::move(deps)), m_events(std::move(events)) {}

ScanSession::~ScanSession() {
    cancel();
}

void ScanSession::cancel() {
    if (!m_running) return;
    m_running = false;
    m_driver->cancel();
    if (portStillOurs()) m_bus->setLine(m_opened);
    if (m_deps.hold) m_deps.hold(false);
}

std::string ScanSession::start(int first, int last, std::vector<long> rates) {
    if (m_running) return KV52_TR_NOOP("扫描正在进行");
    cComm* c = m_deps.comm ? m_deps.comm() : nullptr;
    if (!c || !c->PortOpen()) return KV52_TR_NOOP("串口未打开!");
    if (m_deps.busyElsewhere) {
        const std::string busy = m_deps.busyElsewhere();
        if (!busy.empty()) return busy;
    }
    if (first < regs::kStationMin || last > regs::kStationMax || first > last)
        return KV52_TR_NOOP("站地址范围应在 1 ~ 247 之内，起始不大于结束");
    const auto net = NetLineOf(c->Library(), c->PortNo());
    const long own = bus::OwnRate(net, c->Line());
    if (own) rates = {own};
    if (rates.empty()) return KV52_TR_NOOP("请至少选择一个波特率");

    m_driver.reset();
    m_bus.reset();
    m_rows.clear();
    m_stopAsked = false;
    m_portGone = false;
    m_last = last;
    m_comm = c;
    m_opened = c->Line();

    bus::ScanPlan plan;
    plan.first = first;
    plan.last = last;
    plan.bauds = std::move(rates);
    plan.baudsNamed = false;  // the roll call at address 0 picks the settings to sweep
    plan.stops = {1, 2};
    plan.namedStop = m_opened.stopBits;
    plan.parity = m_opened.parity;
    if (own) {
        // The far end runs at its own rate: only that one, at the port's stop bits.
        plan.baudsNamed = true;
        plan.stops = {m_opened.stopBits};
    }
    // A gateway drops unit 0: the stations are swept without the roll call.
    if (net && !net->canBroadcast) plan.rollCall = false;

    m_timing = std::make_unique<bus::AutoTimeout>();
    AllowForNetwork(*m_timing, *c);
    m_bus = std::make_unique<bus::BusLine>(c->Library(), m_deps.ticks, c->PortNo(), *m_timing);
    m_driver = std::make_unique<bus::LoopDriver>(m_bus->lib(), m_deps.ticks, m_deps.timer,
                                                 c->PortNo(), m_bus->steps());
    bus::ScanObserver observer;
    observer.interrupted = [this] {
        if (!portStillOurs()) m_portGone = true;
        return m_stopAsked || m_portGone;
    };
    observer.progress = [this](const bus::ScanProgress& p) {
        if (!m_events.progress) return;
        ScanProgress s;
        s.line = p.line;
        s.station = p.station;
        s.found = p.found;
        const int left = p.station ? m_last - p.station + 1 : 0;
        s.msLeft = static_cast<std::uint32_t>(left) * m_timing->timeoutMs(p.line, 8);
        m_events.progress(s);
    };
    observer.found = [this](const bus::FoundModule& m) {
        m_rows.push_back(RowOf(m));
        if (m_events.found) m_events.found(m_rows.back());
    };
    if (m_deps.hold) m_deps.hold(true);
    m_running = true;
    m_driver->start<bus::ScanResult>(bus::ScanBus(*m_bus, plan, std::move(observer)),
                                     [this](bus::ScanResult r) { finish(r); });
    return {};
}

bool ScanSession::portStillOurs() const {
    cComm* c = m_deps.comm ? m_deps.comm() : nullptr;
    return c && c == m_comm && c->PortOpen() && c->PortNo() == m_bus->port();
}

void ScanSession::stop() {
    if (m_running) m_stopAsked = true;
}

void ScanSession::finish(const bus::ScanResult& r) {
    m_running = false;
    ScanEnd e;
    e.portClosed = m_portGone || !portStillOurs();
    e.complete = r.complete && !e.portClosed;
    e.stopped = m_stopAsked && !e.complete && !e.portClosed;
    e.portError = r.portError;
    e.line = m_opened;
    e.lineBack = !e.portClosed && m_bus->setLine(m_opened);
    for (const bus::FoundModule& m : r.found) ++(m.collision ? e.collisions : e.modules);
    if (m_deps.hold) m_deps.hold(false);
    if (m_events.finished) m_events.finished(e);
}

}  // namespace kv52::buswin
