// The window's reply cycle: whatever bytes the link reports, in any pieces at any times, for
// every kind of pending reply (and one the decoder does not know). Lists never get an entry
// they do not have.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>

#include "form_rig.h"
#include "fuzz_check.h"

using namespace kv52;

namespace {

constexpr std::array kKinds = {
    PendingKind::Scan,           PendingKind::None,           PendingKind::ReadTemp,
    PendingKind::ReadK,          PendingKind::ReadB,          PendingKind::ReadOffset,
    PendingKind::ReadResistance, PendingKind::CommReset,      PendingKind::ReadModuleTemp,
    PendingKind::ReadStation,    PendingKind::ReadBaud,       PendingKind::ReadType,
    PendingKind::ReadEnable,     PendingKind::ReadRandomId,   PendingKind::ReadStopBits,
    PendingKind::ReadParity,     static_cast<PendingKind>(99)};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::FormRig rig;
    rig.loadAndOpen();
    rig.form->AllowMonitor = in.ConsumeBool();
    while (in.remaining_bytes() > 0) {
        rig.form->PendingKind = in.PickValueInArray(kKinds);
        const auto delay = in.ConsumeIntegralInRange<std::uint32_t>(0, 400);
        const Bytes piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 40));
        rig.lib.queueIncoming(fuzz::FormRig::kPort, piece, rig.clock.GetTickCount());
        rig.clock.advance(delay);
    }
    rig.clock.advance(1000);
    for (const auto& [name, list] : rig.view.lists) {
        FUZZ_CHECK(list.index >= -1 && list.index < static_cast<int>(list.items.size()));
    }
    FUZZ_CHECK(rig.view.listIndex("bt") != 8);  // "43000" is never shown as the module's rate
    rig.form->Form_Unload();
    return 0;
}
