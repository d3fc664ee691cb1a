// The overview's requests on the port the main window's link opened: the engine runs on the
// link's serial library and port number with the link's line settings, and while the overview
// holds the line the link's own poll reads nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "overview/poll_scheduler.h"
#include "overview/requester.h"
#include "rtu/transaction.h"
#include "serial/comm.h"

namespace kv52::overview {

class BorrowedLine final : public IRequester {
  public:
    // `comm` gives the window's link, or null when there is none.
    BorrowedLine(std::function<cComm*()> comm, ITickCounter& ticks, ITimer& engineTimer);
    ~BorrowedLine() override;

    // "串口未打开!" while the link's port is closed, else "".
    std::string closedText() const;
    // The link's rate, parity and stop bits (9600 8N1 without a link).
    LineSettings line() const;
    // Holds (or hands back) the link's poll.
    void hold(bool on);

    void setTrace(TraceFn fn) { m_trace = std::move(fn); }

    bool start(const Bytes& payload, const EngineOptions& options, Done done) override;
    void cancel() override;
    bool busy() const override { return m_link && m_link->busy(); }

  private:
    std::function<cComm*()> m_comm;
    ITickCounter& m_ticks;
    ITimer& m_timer;
    TraceFn m_trace;
    std::unique_ptr<rtu::AsyncTransactor> m_link;
    int m_linkPort = 0;
    cComm* m_heldComm = nullptr;
};

}  // namespace kv52::overview
