// cComm: the tool's one way onto the serial line. Opens one port, writes frames, polls the
// port every 50 ms and reports a reply once the line has been silent for more than 100 ms.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "platform/event.h"
#include "platform/seams.h"
#include "wire/line_settings.h"
#include "serial/sio.h"

namespace kv52 {

class cComm {
public:
    static constexpr int kReadBufSize = 1024;
    static constexpr int kRecvBufSize = 20480;
    static constexpr int kPollInterval = 50;
    static constexpr int kMaxPorts = 100;

    cComm(ISerialLib& lib, ITickCounter& ticks);
    ~cComm();
    cComm(const cComm&) = delete;
    cComm& operator=(const cComm&) = delete;

    void InitObject(ITimer& timer);
    // Fills outComPortList with 100 elements: the numbers 1..100 that open (a network line is
    // listed without connecting), then zeros.
    std::int32_t GetComPortList(std::vector<std::int32_t>& outComPortList);
    // 0 opened, 1 the library refused to open or configure, 2 already open, 3 rate not in table.
    std::int32_t OpenComm(std::int32_t ComPort, std::int32_t Baudrate, std::int32_t StopBit,
                          std::int32_t Parity);
    void CloseComm();
    void SendData(const Bytes& arrData);
    Bytes GetData();

    std::int32_t DataLen() const { return m_DataLen; }
    bool PortOpen() const { return m_PortOpen; }

    Event<> OnComm;
    Event<const Bytes&> OnSend;

    // Read-only views of the port record, for tests and diagnostics.
    std::int32_t PortNo() const { return m_PortNo; }
    std::int16_t BaudCode() const { return m_BaudCode; }
    std::int16_t ParityCode() const { return m_ParityCode; }
    std::int16_t StopBitsCode() const { return m_StopBitsCode; }
    // The line the port was opened at.
    LineSettings Line() const;
    bool Idle() const { return m_Idle; }
    // Bytes dropped because more arrived before a GetData than the receive buffer holds.
    std::uint64_t DroppedBytes() const { return m_Dropped; }
    // Result of the last sio_open made by OpenComm (0, or the library's reason).
    int LastOpenResult() const { return m_LastOpenResult; }
    ISerialLib& Library() { return m_lib; }

    // While another engine drives the line (the overview window), the poll reads nothing, so
    // that engine's reply bytes stay on the port for it.
    void setBorrowed(bool borrowed) { m_Borrowed = borrowed; }
    bool Borrowed() const { return m_Borrowed; }

private:
    bool ConfigurePort();
    void PollTick();
    double MsPerBit(long baud) const;

    ISerialLib& m_lib;
    ITickCounter& m_ticks;

    std::vector<std::uint8_t> m_ReadBuf;
    std::uint32_t m_LastRecvTick = 0;
    bool m_Idle = true;
    std::int32_t m_SilenceLimit = 100;
    std::vector<std::uint8_t> m_RecvBuf;
    std::int32_t m_DataLen = 0;
    bool m_PortOpen = false;
    std::int32_t m_PortNo = 1;
    std::int16_t m_BaudCode = 12;
    std::int16_t m_ParityCode = 0;
    std::int16_t m_DataBitsCode = 3;
    std::int16_t m_StopBitsCode = 0;
    std::int16_t m_HwFlow = 0;
    std::int16_t m_SwFlow = 0;
    std::int16_t m_DtrLevel = 1;
    std::int16_t m_RtsLevel = 1;
    ITimer* m_oTimer = nullptr;
    TimerSubscription m_tickSub;

    std::uint64_t m_Dropped = 0;
    int m_LastOpenResult = 0;
    bool m_Borrowed = false;
};

}  // namespace kv52
