#include "serial/comm.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "serial/line_tables.h"
#include "serial/sio_net.h"

namespace kv52 {

cComm::cComm(ISerialLib& lib, ITickCounter& ticks)
    : m_lib(lib), m_ticks(ticks), m_ReadBuf(kReadBufSize, 0), m_RecvBuf(kRecvBufSize, 0) {
    BuildLineTables();
}

cComm::~cComm() {
    if (m_oTimer) m_oTimer->setEnabled(false);
    CloseComm();
    m_tickSub.reset();
}

void cComm::InitObject(ITimer& timer) {
    timer.setEnabled(false);
    timer.setInterval(kPollInterval);
    m_oTimer = &timer;
    m_tickSub = TimerSubscription(timer, [this] { PollTick(); });
}

std::int32_t cComm::GetComPortList(std::vector<std::int32_t>& outComPortList) {
    outComPortList.assign(kMaxPorts, 0);
    std::int32_t count = 0;
    for (int port = 1; port <= kMaxPorts; ++port) {
        // A network line is listed without connecting: a connection per listing would hold
        // the window for a host that does not answer, and a server that takes one client at a
        // time would still be letting go of it when the port is opened.
        if (NetLineOf(m_lib, port)) {
            outComPortList[static_cast<std::size_t>(count++)] = port;
            continue;
        }
        if (m_lib.sio_open(port) == SIO_OK) outComPortList[static_cast<std::size_t>(count++)] = port;
        m_lib.sio_close(port);
    }
    return count;
}

LineSettings cComm::Line() const {
    return LineOfCodes(m_BaudCode, m_ParityCode | m_StopBitsCode);
}

std::int32_t cComm::OpenComm(std::int32_t ComPort, std::int32_t Baudrate, std::int32_t StopBit,
                             std::int32_t Parity) {
    if (m_PortOpen) return 2;
    m_PortNo = ComPort;
    m_BaudCode = static_cast<std::int16_t>(BaudToCode(Baudrate));
    // The window's lists: stop bits 1 and 2, parity none, odd and even, in that order.
    if (StopBit == 0 || StopBit == 1)
        m_StopBitsCode = static_cast<std::int16_t>(StopMode(StopBit + 1));
    if (Parity >= 0 && Parity <= 2)
        m_ParityCode = static_cast<std::int16_t>(ParityMode(static_cast<kv52::Parity>(Parity)));
    if (m_BaudCode == -1) return 3;

    if (m_oTimer) m_oTimer->setEnabled(false);
    m_LastOpenResult = m_lib.sio_open(m_PortNo);
    if (m_LastOpenResult == SIO_OK) {
        if (ConfigurePort()) {
            m_PortOpen = true;
            if (m_oTimer) m_oTimer->setEnabled(true);
            return 0;
        }
        m_LastOpenResult = SIO_FAIL;
    }
    m_lib.sio_close(m_PortNo);
    return 1;
}

double cComm::MsPerBit(long baud) const {
    // A library that cannot tell the rate is treated as a fast line: the time-outs then take
    // their floor values instead of dividing by zero.
    if (baud <= 0) return 1.0;
    return std::max(1000.0 / static_cast<double>(baud), 1.0);
}

bool cComm::ConfigurePort() {
    const int mode = m_ParityCode | m_DataBitsCode | m_StopBitsCode;
    const int flow = (m_HwFlow == 1 ? F_HW : 0) + (m_SwFlow == 1 ? F_SW : 0);
    if (ConfigureLine(m_lib, m_PortNo, m_BaudCode, mode, flow, m_DtrLevel, m_RtsLevel,
                      m_HwFlow == 0) != SIO_OK)
        return false;
    const long baud = m_lib.sio_getbaud(m_PortNo);
    long t = baud > 0 ? std::lround(1000.0 / static_cast<double>(baud)) : 1;
    if (t < 1) t = 1;
    t *= 3;
    if (t < 100) t = 100;
    m_lib.sio_SetWriteTimeouts(m_PortNo, static_cast<std::int32_t>(t));
    return true;
}

void cComm::SendData(const Bytes& arrData) {
    std::int32_t saved = 0;
    m_lib.sio_GetWriteTimeouts(m_PortNo, saved);
    const double t = MsPerBit(m_lib.sio_getbaud(m_PortNo));
    m_lib.sio_SetWriteTimeouts(m_PortNo, static_cast<std::int32_t>(std::lround(t * 256.0 * 2.0)));
    m_lib.sio_write(m_PortNo, arrData.data(), static_cast<int>(arrData.size()));
    m_lib.sio_SetWriteTimeouts(m_PortNo, saved);
    OnSend.raise(arrData);
}

void cComm::PollTick() {
    if (m_Borrowed) return;
    const int n = m_lib.sio_read(m_PortNo, m_ReadBuf.data(), kReadBufSize);
    if (n > 0) {
        const int got = std::min(n, kReadBufSize);
        // A reply larger than the receive buffer keeps its first bytes; the rest is dropped
        // rather than written past the buffer.
        const int room = kRecvBufSize - m_DataLen;
        const int keep = std::min(got, room);
        if (keep > 0) {
            std::memcpy(m_RecvBuf.data() + m_DataLen, m_ReadBuf.data(), static_cast<std::size_t>(keep));
            m_DataLen += keep;
        }
        m_Dropped += static_cast<std::uint64_t>(got - std::max(keep, 0));
        m_Idle = false;
        m_LastRecvTick = m_ticks.GetTickCount();
    }
    if (m_Idle) return;
    // Unsigned difference: correct across the wrap of the 32-bit counter.
    const std::uint32_t elapsed = m_ticks.GetTickCount() - m_LastRecvTick;
    if (elapsed > static_cast<std::uint32_t>(m_SilenceLimit)) {
        m_Idle = true;
        OnComm.raise();
    }
}

Bytes cComm::GetData() {
    Bytes out;
    if (m_DataLen == 0) {
        out.push_back(m_RecvBuf[0]);
    } else {
        out.assign(m_RecvBuf.begin(), m_RecvBuf.begin() + m_DataLen);
    }
    m_DataLen = 0;
    return out;
}

void cComm::CloseComm() {
    m_lib.sio_close(m_PortNo);
    m_PortOpen = false;
}

}  // namespace kv52
