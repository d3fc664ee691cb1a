// The request and reply cycle: sending and logging a command text, the 300 ms reply timer the
// link's OnComm restarts, and the decoding of a reply by the pending kind.
#include <string>

#include "mainform/main_form.h"
#include "module/catalog.h"
#include "module/register_map.h"
#include "module/ui_text.h"

namespace kv52 {

namespace {

constexpr std::string_view kPortClosedText = KV52_TR_NOOP("串口未打开!");
constexpr std::string_view kResetDoneText = KV52_TR_NOOP("复位成功");
constexpr std::string_view kSentHeader = KV52_TR_NOOP("发送: \r\n");
constexpr std::string_view kReceivedHeader = KV52_TR_NOOP("接收: \r\n");

}  // namespace

void MainForm::SendCommandText(std::string_view text) {
    if (!m_oComm || !m_oComm->PortOpen()) {
        ShowBox(kPortClosedText, MsgIcon::Information);
        return;
    }
    const Bytes frame = codec::FrameCommandText(text);
    if (frame.empty()) return;  // a text that does not parse never reaches the line
    m_oComm->SendData(frame);
    if (AllowMonitor) AppendMonitor(std::string(kSentHeader) + codec::GetHEXString(frame));
}

void MainForm::AppendMonitor(std::string_view text) {
    std::string line(text);
    line += "\r\n";
    m_deps.view.monitorAppend(line);
}

void MainForm::oComm_OnComm() {
    if (m_scanActive || PendingKind == PendingKind::Scan) return;
    m_deps.Timer1.setEnabled(false);
    m_deps.Timer1.setEnabled(true);
}

void MainForm::Timer1_Timer() {
    // During a scan the timer is the scanner's: its arming must survive this handler.
    if (m_scanActive) return;
    m_deps.Timer1.setEnabled(false);
    if (PendingKind != PendingKind::Scan) HandleReply();
}

void MainForm::HandleReply() {
    // A reply that falls due while a box of this window is open waits until it is closed, so
    // the log keeps the order in which the replies came.
    if (m_inHandleReply || m_boxDepth > 0) {
        m_replyDeferred = true;
        return;
    }
    m_inHandleReply = true;
    do {
        m_replyDeferred = false;
        HandleOneReply();
    } while (m_replyDeferred);
    m_inHandleReply = false;
}

void MainForm::HandleOneReply() {
    if (m_scanActive || PendingKind == PendingKind::Scan || !m_oComm) return;
    m_reply = m_oComm->GetData();
    if (m_reply.size() < 2) return;
    if (!codec::CheckCRC(m_reply, static_cast<std::int16_t>(m_reply.size()))) return;
    // A box shown while decoding may let another reply replace m_reply; log this one.
    const Bytes reply = m_reply;
    DecodeReply(reply);
    if (AllowMonitor) AppendMonitor(std::string(kReceivedHeader) + codec::GetHEXString(reply));
}

void MainForm::DecodeReply(const Bytes& reply) {
    auto& view = m_deps.view;
    const auto has = [&](std::size_t pos) { return pos < reply.size(); };
    const auto unsignedText = [&] { return std::to_string(reply[3] * 256 + reply[4]); };
    // The catalog's rule in the window's wording: tenths, "错误" for the sensor-error mark.
    const auto temperature = [&] {
        return catalog::Show(catalog::Get(catalog::Id::Temp),
                             static_cast<std::uint16_t>(reply[3] * 256 + reply[4]));
    };
    const bool word = has(4);  // bytes 3 and 4

    using K = kv52::PendingKind;
    switch (PendingKind) {
        case K::ReadTemp:
            if (word) view.setText("CH1", temperature());
            break;
        case K::ReadK:
            if (word) view.setText("Array_Rp", unsignedText());
            break;
        case K::ReadB:
            if (word) view.setText("Array_Bx", unsignedText());
            break;
        case K::ReadOffset:
            if (word)
                view.setText("just1",
                             catalog::Show(catalog::Get(catalog::Id::Offset),
                                           static_cast<std::uint16_t>(reply[3] * 256 + reply[4])));
            break;
        case K::ReadResistance:
            if (word) view.setText("resistance", unsignedText());
            break;
        case K::CommReset:
            if (has(5) && reply[4] == (m_deps.commands.commReset >> 8) &&
                reply[5] == (m_deps.commands.commReset & 0xFF)) {
                ShowBox(kResetDoneText);
            }
            break;
        case K::ReadModuleTemp:
            if (word) view.setText("NtcTemp", temperature());
            break;
        case K::ReadStation:
            if (word) view.setText("fhGPRSaddr", unsignedText());
            break;
        case K::ReadBaud:
            if (word && reply[4] < view.listCount("bt"))
                view.setListIndex("bt", regs::GuardBtIndex(reply[4]));
            break;
        case K::ReadType:
        case K::ReadEnable:
            if (word) {
                int index = -1;
                type_to_ListIndex(reply[4], index);
                ShowListIndex(PendingKind == K::ReadType ? "Array_type_CH1" : "CH_EN", index);
            }
            break;
        case K::ReadRandomId:
            if (word) view.setText("random_ID", unsignedText());
            break;
        case K::ReadStopBits:
            if (word) ShowListIndex("usart_stop", reply[4]);
            break;
        case K::ReadParity:
            if (word) ShowListIndex("usart_PS", reply[4]);
            break;
        case K::Scan:
        case K::None:
        default:
            break;
    }
}

void MainForm::ShowListIndex(std::string_view list, int index) {
    if (index >= -1 && index < m_deps.view.listCount(list)) m_deps.view.setListIndex(list, index);
}

void MainForm::byte_to_Integer(float& destination, int high, int low) {
    destination = static_cast<float>(regs::ToSigned16(high, low));
}

void MainForm::type_to_ListIndex(int intype, int& outData) {
    regs::type_to_ListIndex(intype, outData);
}

void MainForm::ListIndex_to_type(int intype, int& outData) {
    regs::ListIndex_to_type(intype, outData);
}

}  // namespace kv52
