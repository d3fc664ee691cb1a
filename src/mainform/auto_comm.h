// cAutoComm: finds the port and rate at which a module answers. Tries ports 1 to 16 and, on
// each, the rates of BaudList in order: opens the port, sends the probe and waits for a time
// that follows from the probe's length and the rate. All of its work runs in the ticks of the
// timer it is lent and in the link's end-of-reply event.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "platform/event.h"
#include "platform/seams.h"
#include "serial/comm.h"

namespace kv52 {

class cAutoComm {
public:
    static constexpr int kFirstPort = 1;
    static constexpr int kLastPort = 16;
    static constexpr int kStartDelayMs = 300;
    static constexpr int kReportDelayMs = 300;  // from the link's report to the reply step
    static constexpr int kGapMs = 10;           // between the end of a trial and the next
    static constexpr int kMinReplyWaitMs = 100;
    // Longest wait for the link's report once a trial's wait has run out with bytes still
    // arriving; a line that never falls silent ends the trial as without reply.
    static constexpr int kReportGuardMs = 1000;

    // pump: the "handle pending window events and return" of the trial step.
    explicit cAutoComm(IEventPump& pump);
    // Unsubscribes from the link and the timer; neither closes the port nor touches the timer.
    // The link and the timer must still exist. Safe from inside any of the scanner's own events:
    // the tick that raised it stops where it is.
    ~cAutoComm();
    cAutoComm(const cAutoComm&) = delete;
    cAutoComm& operator=(const cAutoComm&) = delete;

    void InitComm(cComm& oFrmComm, ITimer& oFrmTimer, const Bytes& arrSendBuff);
    void StartAutoDetect();

    std::int32_t ComPort() const { return m_ComPort; }
    // The current trial's rate; 0 while no trial is current.
    std::int32_t Baudrate() const;

    // Wait in ms after sending `probeLen` bytes at `rate`: ten bit times per byte, times 4.5,
    // rounded half to even, at least 100.
    static int ReplyWait(std::size_t probeLen, std::int32_t rate);

    // Declared in this order on purpose: owners rely on it.
    Event<Bytes&, bool&> RecvData;
    Event<int, int> StartDetect;
    Event<int, int, bool> EndDetect;
    Event<> AllOK;

    // Read-only views for tests and diagnostics.
    std::int32_t DetectState() const { return m_DetectState; }
    std::int32_t BaudIndex() const { return m_BaudIndex; }
    const std::vector<std::int32_t>& BaudList() const { return m_BaudList; }
    const Bytes& SendBuff() const { return m_SendBuff; }
    const Bytes& RecvBuff() const { return m_RecvBuff; }

private:
    enum State : std::int32_t { Idle = 0, NextTrial = 1, WaitingReply = 2, ReplyArrived = 3 };

    void Detach();
    void OnTick();
    void TrialStep();
    void TimeOutStep();
    void ReplyStep();
    void OnLinkReport();
    void Arm(int ms);
    void ReArm();
    std::int32_t CurrentRate() const { return m_BaudList[static_cast<std::size_t>(m_BaudIndex)]; }
    int LastBaudIndex() const { return static_cast<int>(m_BaudList.size()) - 1; }

    IEventPump& m_pump;
    cComm* m_oComm = nullptr;
    ITimer* m_oTimer = nullptr;
    Bytes m_SendBuff;
    std::vector<std::int32_t> m_BaudList;
    std::int32_t m_ComPort = 0;
    std::int32_t m_BaudIndex = -1;
    std::int32_t m_DetectState = Idle;
    Bytes m_RecvBuff;
    bool m_ContinueFlag = false;
    // The current trial's wait has run out while the link was still collecting its reply.
    bool m_awaitingReport = false;

    TimerSubscription m_tickSub;
    int m_onCommToken = 0;
    int m_onSendToken = 0;
    // Cleared by the destructor, so a step whose handler released the scanner stops there.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace kv52
