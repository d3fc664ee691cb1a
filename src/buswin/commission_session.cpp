/*
 * Runs one commissioning at a time on a line borrowed from the session runner. start() goes
 * through the refusals, takes the line and hands the coroutine to the runner; its reports set the
 * two written flags as they come. finish() gives the line back, builds the end from the result and
 * those flags, records a module that was done, and only then tells the window.
 */
#include "buswin/commission_session.h"

#include <set>

#include "bus/reach.h"
#include "module/register_map.h"
#include "module/ui_text.h"
#include "serial/sio_net.h"

namespace kv52::buswin {

// Goes up from kStationMin to the first gap: with the two lowest stations in rows and the third in
// alsoTaken, the fourth is returned.
int NextFreeStation(const std::vector<ScanRow>& rows, const std::vector<int>& alsoTaken) {
    std::set<int> taken(alsoTaken.begin(), alsoTaken.end());
    for (const ScanRow& r : rows) taken.insert(r.station);
    for (int s = regs::kStationMin; s <= regs::kStationMax; ++s)
        if (!taken.count(s)) return s;
    return 0;
}

std::string IdOf(const std::vector<std::uint16_t>& block) {
    // Registers are numbered from the block's start, so the difference is the index; an empty or
    // short block fails the bound below.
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

CommissionSession::CommissionSession(ScanSession::Deps deps, Events events,
                                     std::function<std::string()> localTime)
    : m_deps(std::move(deps)), m_events(std::move(events)), m_localTime(std::move(localTime)) {}

CommissionSession::~CommissionSession() {
    drop();
}

std::string CommissionSession::start(const bus::CommissionTarget& target, std::uint32_t waitMs) {
    if (running()) return KV52_TR_NOOP("正在设置新模块");
    // Asked before port() is dereferenced on the next line.
    if (std::string why = m_run.refusal(); !why.empty()) return why;
    if (std::string why = CommissionRefusal(*m_run.port()); !why.empty()) return why;
    if (!regs::IsModuleStation(target.station)) return KV52_TR_NOOP("目标站地址应在 1 ~ 247 之内");

    // The line is taken only after the last refusal, so the returns above have nothing to give
    // back.
    bus::BusLine& line = m_run.take();
    // The flags belong to one run; left set, they would report an earlier module's writes.
    m_resetWritten = m_settingsWritten = false;
    m_target = target;
    bus::CommissionOptions options;
    options.waitMs = waitMs;
    options.interrupted = [this] { return m_run.interrupted(); };
    options.report = [this](const bus::CommissionEvent& e) {
        // Noted before the window's callback and whether or not there is one, as finish() reads
        // the flags after a cancel.
        if (e.kind == bus::CommissionEvent::ResetTaken) m_resetWritten = true;
        if (e.kind == bus::CommissionEvent::Restarting) m_settingsWritten = true;
        if (m_events.step) m_events.step(e);
    };
    m_run.run<bus::CommissionResult>(bus::Commission(line, target, std::move(options)),
                                     [this](bus::CommissionResult r) { finish(r); });
    return {};
}

void CommissionSession::cancel() {
    m_run.stop();
}

void CommissionSession::drop() {
    m_run.drop();
}

void CommissionSession::finish(const bus::CommissionResult& r) {
    CommissionEnd e;
    e.result = r;
    const SessionRunner::Back back = m_run.giveBack();
    e.portClosed = back.portClosed;
    // Both are needed: a stop asked too late, when the module is already Done, is no cancel, and
    // neither is an interruption nobody asked for here.
    e.cancelled = m_run.stopAsked() && r.kind == bus::CommissionResult::Interrupted;
    e.resetWritten = m_resetWritten;
    e.settingsWritten = m_settingsWritten;
    e.line = m_run.opened();
    e.lineBack = back.lineBack;
    // Only Done is recorded, with the station and line asked for and the ID read back; without a
    // clock the time stays empty.
    if (r.kind == bus::CommissionResult::Done)
        m_records.push_back(CommissionRecord{IdOf(r.block), m_target.station, m_target.line,
                                             m_localTime ? m_localTime() : std::string()});
    if (m_events.finished) m_events.finished(e);
}

}  // namespace kv52::buswin
