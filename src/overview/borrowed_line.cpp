/*
 * Sends the overview's requests through the port that the main window's link has open. The link is
 * looked up anew on each use because it can disappear or be replaced; a request is refused when it
 * is missing, closed or busy here. Starting a request takes hold of the link's poll, and the hold
 * lasts beyond the reply until it is handed back or this object is destroyed.
 */
#include "overview/borrowed_line.h"

#include "module/ui_text.h"
#include "serial/sio.h"
#include "serial/sio_net.h"

namespace kv52::overview {

BorrowedLine::BorrowedLine(std::function<cComm*()> comm, ITickCounter& ticks, ITimer& engineTimer)
    : m_comm(std::move(comm)), m_ticks(ticks), m_timer(engineTimer) {}

BorrowedLine::~BorrowedLine() {
    // The request is stopped before the poll is handed back, so the two do not read the port
    // together.
    cancel();
    hold(false);
}

std::string BorrowedLine::closedText() const {
    cComm* c = m_comm ? m_comm() : nullptr;
    return c && c->PortOpen() ? std::string() : std::string(KV52_TR_NOOP("串口未打开!"));
}

LineSettings BorrowedLine::line() const {
    cComm* c = m_comm ? m_comm() : nullptr;
    return c ? c->Line() : LineSettings{};
}

void BorrowedLine::hold(bool on) {
    cComm* c = m_comm ? m_comm() : nullptr;
    // Compared by address only: a link that is no longer the current one may be destroyed, so it
    // must not be called.
    if (m_heldComm && m_heldComm != c) m_heldComm = nullptr;  // that link is gone
    if (on && c) {
        c->setBorrowed(true);
        m_heldComm = c;
    } else if (!on && m_heldComm) {
        m_heldComm->setBorrowed(false);
        m_heldComm = nullptr;
    }
}

bool BorrowedLine::start(const Bytes& payload, const EngineOptions& options, Done done) {
    cComm* c = m_comm ? m_comm() : nullptr;
    if (!c || !c->PortOpen() || busy()) return false;
    if (!m_link || m_linkPort != c->PortNo()) {
        // The old engine goes first, so two never share the one timer.
        m_link.reset();
        m_link = std::make_unique<rtu::AsyncTransactor>(c->Library(), m_ticks, m_timer, c->PortNo(),
                                                        options);
        m_linkPort = c->PortNo();
    }
    m_link->setTrace(m_trace);
    EngineOptions o = options;
    // Over a network line the round trip (as the replies keep it up to date) and a gateway's
    // own wait come on top.
    if (const auto net = NetLineOf(c->Library(), c->PortNo()))
        o.timeoutMs = NetTimeoutMs(o.timeoutMs, *net);
    // Set on every start, since an engine kept for the same port would otherwise run with earlier
    // options.
    m_link->setOptions(o);
    if (c != m_heldComm) hold(true);
    return m_link->start(payload, std::move(done));
}

void BorrowedLine::cancel() {
    if (m_link) m_link->cancel();
}

}  // namespace kv52::overview
