/*
 * Turns a station range and the port's own settings into a scan plan, runs it over the borrowed
 * line and hands the results on as plain rows and counts. start() makes its checks, takes the line
 * and installs an observer whose callbacks fill m_rows and raise events while the scan runs.
 * finish() gives the line back before it reports the end. The free functions turn a found module
 * into display text and rows into CSV.
 */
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
    // Index 0 is the block's first register. A register below that start wraps to a huge index, so
    // the bounds test rejects it as it does one past a short block.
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

// A collision keeps its two empty columns, so the column count holds: station 5 at 9600, no
// parity, one stop bit gives 5,9600,None,1,,,collision.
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

long OwnRateOf(cComm& c) {
    return bus::OwnRate(NetLineOf(c.Library(), c.PortNo()), c.Line());
}

ScanSession::ScanSession(Deps deps, Events events)
    : m_deps(std::move(deps)), m_events(std::move(events)) {}

ScanSession::~ScanSession() {
    cancel();
}

void ScanSession::cancel() {
    m_run.drop();
}

std::string ScanSession::start(int first, int last, std::vector<long> rates) {
    if (running()) return KV52_TR_NOOP("扫描正在进行");
    if (std::string why = m_run.refusal(); !why.empty()) return why;
    if (first < regs::kStationMin || last > regs::kStationMax || first > last)
        return KV52_TR_NOOP("站地址范围应在 1 ~ 247 之内，起始不大于结束");
    cComm& c = *m_run.port();
    const auto net = NetLineOf(c.Library(), c.PortNo());
    const long own = bus::OwnRate(net, c.Line());
    // Set before the empty test, so a line with its own rate needs no ticked rate.
    if (own) rates = {own};
    if (rates.empty()) return KV52_TR_NOOP("请至少选择一个波特率");

    // Past the last refusal: a refused start leaves the earlier rows in place.
    bus::BusLine& line = m_run.take();
    m_rows.clear();
    const bus::LineSettings& opened = m_run.opened();

    bus::ScanPlan plan;
    plan.first = first;
    plan.last = last;
    plan.bauds = std::move(rates);
    plan.baudsNamed = false;  // the roll call at address 0 picks the settings to sweep
    plan.stops = {1, 2};
    plan.namedStop = opened.stopBits;
    plan.parity = opened.parity;
    if (own) {
        // The far end runs at its own rate: only that one, at the port's stop bits.
        plan.baudsNamed = true;
        plan.stops = {opened.stopBits};
    }
    // A gateway drops unit 0: the stations are swept without the roll call.
    if (net && !net->canBroadcast) plan.rollCall = false;

    bus::ScanObserver observer;
    observer.interrupted = [this] { return m_run.interrupted(); };
    observer.progress = [this, last](const bus::ScanProgress& p) {
        if (!m_events.progress) return;
        ScanProgress s;
        s.line = p.line;
        s.station = p.station;
        s.found = p.found;
        // Counts the station being asked: at station 10 of 247, 238 are left, and with a 50 ms
        // wait that makes 11900 ms. The roll call's station 0 gives 0.
        const int left = p.station ? last - p.station + 1 : 0;
        s.msLeft = static_cast<std::uint32_t>(left) * m_run.timing().timeoutMs(p.line, 8);
        m_events.progress(s);
    };
    observer.found = [this](const bus::FoundModule& m) {
        m_rows.push_back(RowOf(m));
        // The event gets the stored row by reference; the next push_back may move it.
        if (m_events.found) m_events.found(m_rows.back());
    };
    m_run.run<bus::ScanResult>(bus::ScanBus(line, plan, std::move(observer)),
                               [this](bus::ScanResult r) { finish(r); });
    return {};
}

void ScanSession::stop() {
    m_run.stop();
}

void ScanSession::finish(const bus::ScanResult& r) {
    ScanEnd e;
    const SessionRunner::Back back = m_run.giveBack();
    e.portClosed = back.portClosed;
    // A stop asked too late to cut the scan short still counts as complete; a closed port clears
    // both flags.
    e.complete = r.complete && !e.portClosed;
    e.stopped = m_run.stopAsked() && !e.complete && !e.portClosed;
    e.portError = r.portError;
    e.line = m_run.opened();
    e.lineBack = back.lineBack;
    for (const bus::FoundModule& m : r.found) ++(m.collision ? e.collisions : e.modules);
    if (m_events.finished) m_events.finished(e);
}

}  // namespace kv52::buswin
