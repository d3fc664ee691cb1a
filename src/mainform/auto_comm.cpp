#include "mainform/auto_comm.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "module/register_map.h"

namespace kv52 {

namespace {
// OpenComm's answer for a rate missing from the link's table.
constexpr std::int32_t kRateNotSupported = 3;
}  // namespace

cAutoComm::cAutoComm(IEventPump& pump) : m_pump(pump), m_BaudList(codec::initArr_Long(regs::kScanBaudListText)) {}

cAutoComm::~cAutoComm() {
    *m_alive = false;
    Detach();
}

void cAutoComm::Detach() {
    m_tickSub.reset();
    if (m_oComm) {
        m_oComm->OnComm.unsubscribe(m_onCommToken);
        m_oComm->OnSend.unsubscribe(m_onSendToken);
    }
    m_oComm = nullptr;
    m_oTimer = nullptr;
}

void cAutoComm::InitComm(cComm& oFrmComm, ITimer& oFrmTimer, const Bytes& arrSendBuff) {
    Detach();
    oFrmComm.CloseComm();
    oFrmTimer.setEnabled(false);
    oFrmTimer.setInterval(kStartDelayMs);
    m_oComm = &oFrmComm;
    m_onCommToken = oFrmComm.OnComm.subscribe([this] { OnLinkReport(); });
    m_onSendToken = oFrmComm.OnSend.subscribe([](const Bytes&) {});
    m_oTimer = &oFrmTimer;
    m_tickSub = TimerSubscription(oFrmTimer, [this] { OnTick(); });
    m_SendBuff = arrSendBuff;
    m_DetectState = Idle;
    m_ComPort = 0;
    m_BaudIndex = -1;
    m_awaitingReport = false;
}

void cAutoComm::StartAutoDetect() {
    m_DetectState = NextTrial;
    m_ComPort = 0;
    m_BaudIndex = -1;
    m_awaitingReport = false;
    if (m_oTimer) m_oTimer->setEnabled(true);
}

std::int32_t cAutoComm::Baudrate() const {
    if (m_BaudIndex < 0 || m_BaudIndex > LastBaudIndex()) return 0;
    return CurrentRate();
}

int cAutoComm::ReplyWait(std::size_t probeLen, std::int32_t rate) {
    if (rate <= 0) return kMinReplyWaitMs;
    const double ms = static_cast<double>(probeLen) * 10.0 / static_cast<double>(rate) * 4.5 * 1000.0;
    // nearbyint follows the default rounding mode: to nearest, a half to the even neighbour.
    const double rounded = std::nearbyint(ms);
    if (rounded < kMinReplyWaitMs) return kMinReplyWaitMs;
    if (rounded > INT_MAX) return INT_MAX;
    return static_cast<int>(rounded);
}

void cAutoComm::Arm(int ms) {
    m_oTimer->setEnabled(false);
    m_oTimer->setInterval(ms);
    m_oTimer->setEnabled(true);
}

void cAutoComm::ReArm() {
    Arm(kGapMs);
    m_DetectState = NextTrial;
}

void cAutoComm::OnTick() {
    // Each arming yields exactly one tick.
    m_oTimer->setEnabled(false);
    if (!m_oComm) return;
    switch (m_DetectState) {
        case NextTrial: TrialStep(); break;
        case WaitingReply: TimeOutStep(); break;
        case ReplyArrived: ReplyStep(); break;
        default: break;
    }
}

void cAutoComm::TrialStep() {
    const auto alive = m_alive;
    if (m_BaudIndex == LastBaudIndex() || m_ComPort == 0) {
        m_BaudIndex = -1;
        ++m_ComPort;
        if (m_ComPort > kLastPort) {
            AllOK.raise();
            return;
        }
    }
    ++m_BaudIndex;
    const std::int32_t port = m_ComPort;
    const std::int32_t rate = CurrentRate();
    StartDetect.raise(port, rate);
    if (!*alive) return;

    m_oComm->CloseComm();
    m_pump.processPendingEvents();
    if (!*alive) return;
    const std::int32_t opened = m_oComm->OpenComm(port, rate, 0, 0);

    if (m_oComm->PortOpen()) {
        // Whatever the link still holds was drawn by an earlier trial; this trial's reply
        // starts with an empty buffer.
        if (m_oComm->DataLen() > 0) m_oComm->GetData();
        m_awaitingReport = false;
        if (!m_SendBuff.empty()) m_oComm->SendData(m_SendBuff);
        m_pump.processPendingEvents();
        if (!*alive) return;
        m_DetectState = WaitingReply;
        Arm(ReplyWait(m_SendBuff.size(), rate));
        return;
    }

    EndDetect.raise(port, rate, false);
    if (!*alive) return;
    // A port that does not open skips its remaining rates; a rate the link lacks skips only
    // itself, so the faster rates after it are still tried.
    if (opened != kRateNotSupported) m_BaudIndex = LastBaudIndex();
    ReArm();
}

void cAutoComm::TimeOutStep() {
    // Bytes are arriving but the link has not yet seen the silence that ends them: the reply
    // belongs to this trial, so wait for the link's report instead of moving on.
    if (!m_awaitingReport && !m_oComm->Idle()) {
        m_awaitingReport = true;
        Arm(kReportGuardMs);
        return;
    }
    m_awaitingReport = false;
    m_oComm->CloseComm();
    ReArm();
    EndDetect.raise(m_ComPort, CurrentRate(), false);
}

void cAutoComm::ReplyStep() {
    const auto alive = m_alive;
    m_RecvBuff = m_oComm->GetData();
    m_ContinueFlag = false;
    m_oComm->CloseComm();
    m_awaitingReport = false;
    const std::int32_t port = m_ComPort;
    const std::int32_t rate = CurrentRate();

    // Noise or a garbled frame is not a module's answer; a valid exception reply is.
    const auto len = static_cast<std::int16_t>(std::min<std::size_t>(m_RecvBuff.size(), INT16_MAX));
    if (!codec::CheckCRC(m_RecvBuff, len)) {
        ReArm();
        EndDetect.raise(port, rate, false);
        return;
    }

    RecvData.raise(m_RecvBuff, m_ContinueFlag);
    if (!*alive) return;
    EndDetect.raise(port, rate, true);
    if (!*alive) return;
    if (!m_ContinueFlag) {
        AllOK.raise();
        return;
    }
    ReArm();
}

void cAutoComm::OnLinkReport() {
    // Only a trial that sent its probe can be answered; a report between trials or before the
    // scan carries bytes of a finished trial, which the next trial discards before it sends.
    if (m_DetectState != WaitingReply && m_DetectState != ReplyArrived) return;
    if (m_oComm->DataLen() == 0) return;
    m_awaitingReport = false;
    Arm(kReportDelayMs);
    m_DetectState = ReplyArrived;
}

}  // namespace kv52
