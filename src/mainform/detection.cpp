#include "mainform/detection.h"

#include <charconv>
#include <string>

#include "mainform/auto_comm.h"
#include "mainform/main_form.h"
#include "module/register_map.h"
#include "module/ui_text.h"
#include "rtu/rtu.h"

namespace kv52 {

namespace {

// The number a list entry reads as; entries that are not a plain number match no rate.
bool EntryNumber(const std::string& text, long long& value) {
    std::size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return false;
    std::size_t e = text.find_last_not_of(' ') + 1;
    const char* first = text.data() + b;
    const char* last = text.data() + e;
    auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && ptr == last;
}

}  // namespace

Detection::Detection(MainForm& form) : m_form(form) {}

Detection::~Detection() {
    m_oAC.reset();
}

bool Detection::Scanning() const {
    return m_oAC != nullptr;
}

Bytes Detection::ProbeFrame() {
    // The identification block, asked of every module (station 0).
    return codec::AppendCRC(
        rtu::ReadHoldingRequest(regs::kBroadcastStation, regs::kIdentBase, regs::kIdentCount));
}

void Detection::Command1_Click() {
    // Without a link (the window has not loaded) there is nothing to scan with.
    if (!m_form.oComm()) return;
    IMainView& view = m_form.view();
    view.setText("CH1", " ");
    view.setListIndex("bt", 0);
    view.setText("just1", " ");
    view.setText("fhGPRSaddr", " ");

    const Bytes probe = ProbeFrame();
    view.setEnabled("Command1", false);
    m_form.PendingKind = PendingKind::Scan;

    Release();
    m_form.setScanActive(true);
    m_oAC = std::make_unique<cAutoComm>(m_form.pump());
    m_oAC->RecvData.subscribe([this](Bytes& d, bool& c) { oAC_RecvData(d, c); });
    m_oAC->StartDetect.subscribe([this](int p, int r) { oAC_StartDetect(p, r); });
    m_oAC->EndDetect.subscribe([this](int p, int r, bool ok) { oAC_EndDetect(p, r, ok); });
    m_oAC->AllOK.subscribe([this] { oAC_AllOK(); });
    m_oAC->InitComm(*m_form.oComm(), m_form.Timer1(), probe);
    m_oAC->StartAutoDetect();
}

void Detection::Release() {
    // The scanner may be inside one of its own ticks (its AllOK, or a yield while the window
    // closes): its destructor makes that tick stop where it is.
    m_oAC.reset();
    m_form.setScanActive(false);
}

void Detection::oAC_StartDetect(int CurCommPort, int CurBaudrate) {
    m_form.AppendMonitor(KV52_TR_NOOP("开始检测: COM-") + std::to_string(CurCommPort) +
                         KV52_TR_NOOP(", 波特率 = ") + std::to_string(CurBaudrate));
}

void Detection::oAC_EndDetect(int CurCommPort, int CurBaudrate, bool isOK) {
    m_form.AppendMonitor(KV52_TR_NOOP("完成检测: COM-") + std::to_string(CurCommPort) +
                         KV52_TR_NOOP(", 波特率 = ") + std::to_string(CurBaudrate) + ", " +
                         (isOK ? KV52_TR_NOOP("通讯正常") : KV52_TR_NOOP("通讯超时")));
}

void Detection::oAC_RecvData(Bytes& outData, bool& isContinue) {
    m_form.AppendMonitor(KV52_TR_NOOP("收到: \r\n    ") + codec::GetHEXString(outData));
    isContinue = false;
    if (!m_oAC) return;

    IMainView& view = m_form.view();
    const std::string portEntry = "COM" + std::to_string(m_oAC->ComPort());
    for (int i = 0; i < view.listCount("ComboPort"); ++i) {
        if (view.listItem("ComboPort", i) == portEntry) {
            view.setListIndex("ComboPort", i);
            break;
        }
    }
    const long long rate = m_oAC->Baudrate();
    for (int i = 0; i < view.listCount("Combt"); ++i) {
        long long value = 0;
        if (EntryNumber(view.listItem("Combt", i), value) && value == rate) {
            view.setListIndex("Combt", i);
            break;
        }
    }
}

void Detection::oAC_AllOK() {
    m_form.AppendMonitor(KV52_TR_NOOP("检测完成!"));
    Release();
    m_form.view().setEnabled("Command1", true);
}

}  // namespace kv52
