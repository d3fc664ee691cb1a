#include "app/overview_link.h"

#include "mainform/main_form.h"
#include "module/ui_text.h"

namespace kv52 {

frmOverview::MainLink OverviewLinkFor(MainForm& form, std::function<void(bool)> holdMain,
                                      std::function<std::string()> otherDriver) {
    frmOverview::MainLink l;
    l.comm = [&form] { return form.oComm(); };
    l.busyElsewhere = [&form, otherDriver = std::move(otherDriver)]() -> std::string {
        if (form.scanActive()) return KV52_TR_NOOP("正在自动查找串口，全部通道窗口暂不发送");
        if (otherDriver) {
            std::string other = otherDriver();
            if (!other.empty()) return other;
        }
        cComm* c = form.oComm();
        if (form.Timer1().enabled() || (c && !c->Idle()))
            return KV52_TR_NOOP("主窗口正在接收应答，请稍后再试");
        return {};
    };
    l.holdMain = std::move(holdMain);
    l.station = form.view().text("Slaveaddr");
    return l;
}

}  // namespace kv52
