/*
 * Lends the main window's port to one run at a time and restores it afterwards. The order is
 * refusal(), take(), run(), then giveBack() at the end or drop() to abandon it. take() records the
 * port and its settings for the later calls to compare and restore.
 */
#include "buswin/session_runner.h"

#include "module/ui_text.h"
#include "serial/sio_net.h"

namespace kv52::buswin {

void AllowForNetwork(bus::AutoTimeout& timing, cComm& c) {
    if (const auto net = NetLineOf(c.Library(), c.PortNo())) timing.allowNetwork(*net);
}

std::string SessionRunner::refusal() const {
    cComm* c = port();
    if (!c || !c->PortOpen()) return KV52_TR_NOOP("串口未打开!");
    return m_deps.busyElsewhere ? m_deps.busyElsewhere() : std::string();
}

bus::BusLine& SessionRunner::take() {
    // The driver goes before the bus whose lib() and steps() it was built on.
    m_driver.reset();
    m_bus.reset();
    m_stopAsked = m_portGone = false;
    m_comm = port();
    m_opened = m_comm->Line();
    m_timing = std::make_unique<bus::AutoTimeout>();
    AllowForNetwork(*m_timing, *m_comm);
    m_bus = std::make_unique<bus::BusLine>(m_comm->Library(), m_deps.ticks, m_comm->PortNo(),
                                           *m_timing);
    m_driver = std::make_unique<bus::LoopDriver>(m_bus->lib(), m_deps.ticks, m_deps.timer,
                                                 m_comm->PortNo(), m_bus->steps());
    return *m_bus;
}

bool SessionRunner::portStillOurs() const {
    cComm* c = port();
    return c && c == m_comm && c->PortOpen() && m_bus && c->PortNo() == m_bus->port();
}

bool SessionRunner::interrupted() {
    // Latched: a port seen gone stays gone for this run, even if it is opened again.
    if (!portStillOurs()) m_portGone = true;
    return m_stopAsked || m_portGone;
}

SessionRunner::Back SessionRunner::giveBack() {
    Back b;
    b.portClosed = m_portGone || !portStillOurs();
    // Short-circuits so that a port no longer ours is not reconfigured.
    b.lineBack = !b.portClosed && m_bus->setLine(m_opened);
    if (m_deps.hold) m_deps.hold(false);
    return b;
}

void SessionRunner::drop() {
    // cancel() and the destructors can all lead here; only the first call during a run acts.
    if (!m_running) return;
    m_running = false;
    // Cancelled first, so that no step is still pending when the line is set back.
    m_driver->cancel();
    if (portStillOurs()) m_bus->setLine(m_opened);
    if (m_deps.hold) m_deps.hold(false);
}

}  // namespace kv52::buswin
