/*
 * Decides whether the overview or the bus window may send on the main window's line, and records
 * which of them holds it. refusal() looks at a running port search first, then at the other
 * window, then at a reply still being collected, and returns the text for the first obstacle it
 * meets. It changes nothing, and hold() takes the line without asking it, so a caller has to ask
 * before it takes.
 */
#include "mainform/line_lease.h"

#include "module/ui_text.h"

namespace kv52 {

void LineLease::setUse(Holder who, std::function<Use()> use) {
    m_use[Index(who)] = std::move(use);
}

LineLease::Use LineLease::use(Holder who) const {
    const auto& f = m_use[Index(who)];
    return f ? f() : Use::None;
}

std::string LineLease::refusal(Holder who) const {
    const bool overview = who == Holder::Overview;
    if (m_form.scanActive())
        return overview ? KV52_TR_NOOP("正在自动查找串口，全部通道窗口暂不发送")
                        : KV52_TR_NOOP("正在自动查找串口，总线窗口暂不发送");
    if (overview) {
        switch (use(Holder::Bus)) {
            case Use::Scanning:
                return KV52_TR_NOOP("总线窗口正在扫描，全部通道窗口暂不发送");
            case Use::Working:
                return KV52_TR_NOOP("总线窗口正在使用串口，全部通道窗口暂不发送");
            case Use::None:
                break;
        }
    } else if (holds(Holder::Overview) || use(Holder::Overview) != Use::None) {
        return KV52_TR_NOOP("全部通道窗口正在使用串口，请先停止监视");
    }
    cComm* c = m_form.oComm();
    if (m_form.Timer1().enabled() || (c && !c->Idle()))
        return KV52_TR_NOOP("主窗口正在接收应答，请稍后再试");
    return {};
}

void LineLease::hold(Holder who, bool on) {
    m_holds[Index(who)] = on;
    if (who == Holder::Bus) {
        if (cComm* c = m_form.oComm()) {
            if (on) {
                c->setBorrowed(true);
                // The link is remembered only to be compared on release: if another link has
                // replaced it by then, that one's borrowed flag is left alone.
                m_busHeldComm = c;
            } else if (m_busHeldComm == c) {
                c->setBorrowed(false);
            }
        }
        if (!on) m_busHeldComm = nullptr;
    }
    // The main window's buttons come back only when neither window holds the line.
    m_form.setLineBorrowed(m_holds[0] || m_holds[1]);
}

}  // namespace kv52
