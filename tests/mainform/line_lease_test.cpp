// Who may use the main window's line, in virtual time: the search first, then a reply the main
// window is collecting, then one of the overview and the bus window at a time; holding it
// stands the main window's commands aside, and the bus window's hold the link's poll too.
#include "mainform/line_lease.h"

#include <gtest/gtest.h>

#include "form_rig.h"

namespace kv52::test {
namespace {

using Holder = LineLease::Holder;
using Use = LineLease::Use;

constexpr const char* kSearchForOverview = "正在自动查找串口，全部通道窗口暂不发送";
constexpr const char* kSearchForBus = "正在自动查找串口，总线窗口暂不发送";
constexpr const char* kReceiving = "主窗口正在接收应答，请稍后再试";
constexpr const char* kOverviewHasIt = "全部通道窗口正在使用串口，请先停止监视";
constexpr const char* kBusScans = "总线窗口正在扫描，全部通道窗口暂不发送";
constexpr const char* kBusWorks = "总线窗口正在使用串口，全部通道窗口暂不发送";

struct LeaseRig : FormRig {
    LineLease lease{*form};
    Use overviewUse = Use::None;
    Use busUse = Use::None;
    LeaseRig() {
        loadAndOpen();
        lease.setUse(Holder::Overview, [this] { return overviewUse; });
        lease.setUse(Holder::Bus, [this] { return busUse; });
    }
};

struct RefusalCase {
    const char* name;
    bool search;
    Use overview;
    bool overviewHolds;
    Use bus;
    const char* forOverview;
    const char* forBus;
};

class LineLeaseTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LineLeaseTest, RefusesInOrderOfPriority) {
    const RefusalCase& c = GetParam();
    LeaseRig rig;
    rig.form->setScanActive(c.search);
    rig.overviewUse = c.overview;
    rig.busUse = c.bus;
    if (c.overviewHolds) rig.lease.hold(Holder::Overview, true);
    EXPECT_EQ(rig.lease.refusal(Holder::Overview), c.forOverview);
    EXPECT_EQ(rig.lease.refusal(Holder::Bus), c.forBus);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LineLeaseTest,
    ::testing::Values(
        RefusalCase{"Free", false, Use::None, false, Use::None, "", ""},
        RefusalCase{"SearchFirst", true, Use::Working, true, Use::Scanning, kSearchForOverview,
                    kSearchForBus},
        RefusalCase{"OverviewPolling", false, Use::Working, false, Use::None, "", kOverviewHasIt},
        RefusalCase{"OverviewHolding", false, Use::None, true, Use::None, "", kOverviewHasIt},
        RefusalCase{"BusScanning", false, Use::None, false, Use::Scanning, kBusScans, ""},
        RefusalCase{"BusCommissioning", false, Use::None, false, Use::Working, kBusWorks, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply the main window collects holds both others off until its 300 ms have run.
TEST(LineLease, AReplyTheMainWindowCollectsIsLetEnd) {
    LeaseRig rig;
    rig.form->PendingKind = PendingKind::ReadTemp;
    rig.lib.queueIncoming(3, Hex("01 03 02 00 FD 79 C5"), rig.clock.GetTickCount());
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return rig.timer1->enabled(); }, 1000));
    EXPECT_EQ(rig.lease.refusal(Holder::Overview), kReceiving);
    EXPECT_EQ(rig.lease.refusal(Holder::Bus), kReceiving);
    ASSERT_TRUE(rig.clock.advanceUntil([&] { return !rig.timer1->enabled(); }, 1000));
    EXPECT_EQ(rig.view.texts["CH1"], "25.3") << "the main window had its reply";
    EXPECT_EQ(rig.lease.refusal(Holder::Overview), "");
    EXPECT_EQ(rig.lease.refusal(Holder::Bus), "");
}

// Either hold stands the main window's commands aside until both are handed back; the bus
// window's hold sets the link's poll aside on the link it held, not on one opened since.
TEST(LineLease, HoldsStandTheMainWindowAsideUntilBothAreHandedBack) {
    LeaseRig rig;
    cComm* link = rig.form->oComm();
    rig.lease.hold(Holder::Bus, true);
    EXPECT_TRUE(rig.form->commandsHeld());
    EXPECT_TRUE(link->Borrowed());
    rig.lease.hold(Holder::Overview, true);
    rig.lease.hold(Holder::Bus, false);
    EXPECT_TRUE(rig.form->lineBorrowed()) << "the overview still holds it";
    EXPECT_FALSE(link->Borrowed()) << "the overview's own line sets the poll aside for it";
    rig.lease.hold(Holder::Overview, false);
    EXPECT_FALSE(rig.form->lineBorrowed());
    EXPECT_FALSE(rig.form->commandsHeld()) << "the main window's commands are back";
}

}  // namespace
}  // namespace kv52::test
