// What a user can put into the window: the stored settings (port and rate of the last open,
// any text a settings file holds), typed fields, list choices and button clicks in any order,
// with the module's replies (from the simulator's model) arriving in between. Whatever the
// input, the window only ever sends whole, CRC-valid requests of a known length.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <string_view>

#include "form_rig.h"
#include "fuzz_check.h"
#include "rtu/rtu.h"

using namespace kv52;

namespace {

constexpr std::array<std::string_view, 6> kFields = {"Slaveaddr", "just1",      "Array_Rp",
                                                     "Array_Bx",  "fhGPRSaddr", "CH1"};
constexpr std::array<std::string_view, 9> kLists = {
    "CHx", "Combt", "StopBit", "Parity", "Array_type_CH1", "bt", "usart_stop", "usart_PS", "CH_EN"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::FormRig rig;
    rig.settings.setValue("Config", "ComPort", in.ConsumeRandomLengthString(24));
    rig.settings.setValue("Config", "Baudrate", in.ConsumeRandomLengthString(24));
    rig.form->Form_Load();
    rig.form->AllowMonitor = true;
    const auto buttons = MainForm::buttons();
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0:
                rig.view.setText(in.PickValueInArray(kFields), in.ConsumeRandomLengthString(24));
                break;
            case 1:
                rig.view.setListIndex(in.PickValueInArray(kLists),
                                      in.ConsumeIntegralInRange(-2, 40));
                break;
            case 2:
                rig.view.setListIndex("ComboPort", in.ConsumeIntegralInRange(-1, 2));
                break;
            case 3:
                rig.form->click(
                    buttons[in.ConsumeIntegralInRange<std::size_t>(0, buttons.size() - 1)].control);
                break;
            default: {
                // A reply, or anything else, arriving on the open port.
                const Bytes piece = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 16));
                rig.lib.queueIncoming(fuzz::FormRig::kPort, piece, rig.clock.GetTickCount());
                break;
            }
        }
        rig.clock.advance(in.ConsumeIntegralInRange<std::uint32_t>(0, 400));
    }
    for (const Bytes& frame : rig.lib.written) {
        FUZZ_CHECK(rtu::CrcOk(frame) && frame.size() <= rtu::kMaxFrame);
        const rtu::Length expected = rtu::ExpectedRequestLength(frame.data(), frame.size());
        FUZZ_CHECK(expected.kind == rtu::Length::Known && expected.bytes == frame.size());
    }
    rig.form->Form_Unload();
    return 0;
}
