#include "buswin/commission_session.h"

#include <set>

#include "bus/reach.h"
#include "module/register_map.h"
#include "module/ui_text.h"
#include "serial/sio_net.h"

namespace kv52::buswin {

int NextFreeStation(const std::vector<ScanRow>& rows, const std::vector<int>& alsoTaken) {
    std::set<int> taken(alsoTaken.begin(), alsoTaken.end());
    for (const ScanRow& r : rows) taken.insert(r.station);
    for (int s = regs::kStationMin; s <= regs::kStationMax; ++s)
        if (!taken.count(s)) return s;
    return 0;
}

std::string IdOf(const std::vector<std::uint16_t>& block) {
    const std::size_t at = regs::kRandomId - regs::kModuleBlockStart;
    return at < block.size() ? std::to_string(block[at]) : std::string();
}

std::string RecordCsv(const std::vector<CommissionRecord>& records) {
    std::string out = "time,station,baud,parity,stop,id\r\n";
    for (const CommissionRecord& r : records)
        out += r.time + ',' + std::to_string(r.station) + ',' + std::to_string(r.line.baud) + ',' +
               ParityText(r.line.parity) + ',' + std::to_string(r.line.stopBits) + ',' + r.id +
               "\r\n";
    return out;
}

std::string CommissionRefusal(cComm& c) {
    // clang-format off
    switch (bus::CommissionBarOf(NetLineOf(c.Library(), c.PortNo()))) {
        case bus::CommissionBar::FixedRate:
            return KV52_TR_NOOP("串口服务器（tcp://）的波特率由服务器决定，无法设置新模块：要按每个波特率呼叫模块再改它的波特率。请用 rfc2217:// 或本地串口");
        case bus::CommissionBar::Gateway:
            return KV52_TR_NOOP("Modbus TCP 网关（modbus-tcp://）不转发地址 0，也不能改波特率，无法设置新模块。请用 rfc2217:// 或本地串口");
        case bus::CommissionBar::None:
            break;
    }
    // clang-format on
    return {};
}

CommissionSession::CommissionSession(ScanSession::Deps deps, Events events)
    : m_deps(std::move(deps)), m_events(std::move(events)) {}

CommissionSession::~CommissionSession() {
    drop();
}

bool CommissionSession::portStillOurs() const {
    cComm* c = m_deps.comm ? m_deps.comm() : nullptr;
    return c && c == m_comm && c->PortOpen() && m_bus && c->PortNo() == m_bus->port();
}

std::string CommissionSession::start(const bus::CommissionTarget& target, std::uint32_t waitMs) {
    if (m_running) return KV52_TR_NOOP("正在设置新模块");
    cComm* c = m_deps.comm ? m_deps.comm() : nullptr;
    if (!c || !c->PortOpen()) return KV52_TR_NOOP("串口未打开!");
    if (m_deps.busyElsewhere) {
        const std::string busy = m_deps.busyElsewhere();
        if (!busy.empty()) return busy;
    }
    if (std::string why = CommissionRefusal(*c); !why.empty()) return why;
    if (!regs::IsModuleStation(target.station)) return KV52_TR_NOOP("目标站地址应在 1 ~ 247 之内");

    m_driver.reset();
    m_bus.reset();
    m_cancelAsked = m_portGone = m_resetWritten = m_settingsWritten = false;
    m_comm = c;
    m_opened = c->Line();
    m_timing = std::make_unique<bus::AutoTimeout>();
    AllowForNetwork(*m_timing, *c);
    m_bus = std::make_unique<bus::BusLine>(c->Library(), m_deps.ticks, c->PortNo(), *m_timing);
    m_driver = std::make_unique<bus::LoopDriver>(m_bus->lib(), m_deps.ticks, m_deps.timer,
                                                 c->PortNo(), m_bus->steps());
    bus::CommissionOptions options;
    options.waitMs = waitMs;
    options.interrupted = [this] {
        if (!portStillOurs()) m_portGone = true;
        return m_cancelAsked || m_portGone;
    };
    options.report = [this](const bus::CommissionEvent& e) {
        if (e.kind == bus::CommissionEvent::ResetTaken) m_resetWritten = true;
        if (e.kind == bus::CommissionEvent::Restarting) m_settingsWritten = true;
        if (m_events.step) m_events.step(e);
    };
    if (m_deps.hold) m_deps.hold(true);
    m_running = true;
    m_driver->start<bus::CommissionResult>(bus::Commission(*m_bus, target, std::move(options)),
                                           [this](bus::CommissionResult r) { finish(r); });
    return {};
}

void CommissionSession::cancel() {
    if (m_running) m_cancelAsked = true;
}

void CommissionSession::drop() {
    if (!m_running) return;
    m_running = false;
    m_driver->cancel();
    if (portStillOurs()) m_bus->setLine(m_opened);
    if (m_deps.hold) m_deps.hold(false);
}

void CommissionSession::finish(const bus::CommissionResult& r) {
    m_running = false;
    CommissionEnd e;
    e.result = r;
    e.portClosed = m_portGone || !portStillOurs();
    e.cancelled = m_cancelAsked && r.kind == bus::CommissionResult::Interrupted;
    e.resetWritten = m_resetWritten;
    e.settingsWritten = m_settingsWritten;
    e.line = m_opened;
    e.lineBack = !e.portClosed && m_bus->setLine(m_opened);
    if (m_deps.hold) m_deps.hold(false);
    if (m_events.finished) m_events.finished(e);
}

}  // namespace kv52::buswin
