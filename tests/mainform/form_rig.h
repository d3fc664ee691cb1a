// The main window's logic on a fake view, a recording serial library and virtual time.
#pragma once

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "mainform/main_form.h"
#include "fake_view.h"
#include "platform/virtual_time.h"
#include "serial/sio_fake.h"

namespace kv52 {

inline void PrintTo(PendingKind kind, std::ostream* os) {
    *os << "PendingKind(" << static_cast<std::int32_t>(kind) << ")";
}

}  // namespace kv52

namespace kv52::test {

// A kind no button stores: a kind still at this value after a click was left alone.
inline constexpr auto kUntouched = static_cast<PendingKind>(99);
// A kind the decoder does not know.
inline constexpr auto kUnknownKind = static_cast<PendingKind>(99);

inline Bytes Hex(std::string_view text) {
    return codec::GetByteArrForHexString(text);
}

struct FormRig {
    VirtualClock clock;
    FakeSerialLib lib{&clock};
    std::unique_ptr<VirtualTimer> timerPCComm = clock.makeTimer();
    std::unique_ptr<VirtualTimer> timer1 = clock.makeTimer();
    FakeView view;
    MemorySettings ownSettings;
    ISettingsStore& settings;
    PortTable ports{{{1, "/dev/ttyUSB0"}, {3, "/dev/pts/7"}}};
    std::unique_ptr<MainForm> form;

    explicit FormRig(std::set<int> openable = {1, 3}, ISettingsStore* shared = nullptr)
        : settings(shared ? *shared : ownSettings) {
        DefineMainWindowControls(view);
        lib.setOpenable(std::move(openable));
        form = std::make_unique<MainForm>(
            MainForm::Deps{view, settings, lib, clock, *timerPCComm, *timer1, clock, &ports});
        // As the window does: every change of `bt` goes through the guard.
        view.onListChanged = [this](std::string_view c) {
            if (c == "bt") form->bt_Changed();
        };
    }
    ~FormRig() { form.reset(); }

    // Loads the window and opens COM3 (second entry) at 9600 bit/s, then forgets the log.
    void loadAndOpen() {
        form->Form_Load();
        view.setListIndex("ComboPort", 1);
        view.setListIndex("Combt", 5);
        form->cmdOpenPort_Click();
        lib.clearLog();
        view.boxes.clear();
        view.monitor.clear();
    }

    // Delivers bytes on COM3 now and lets the cycle run for long enough to handle them.
    void reply(const Bytes& bytes, std::uint64_t settleMs = 1000) {
        lib.queueIncoming(3, bytes, clock.GetTickCount());
        clock.advance(settleMs);
    }

    std::string lastWritten() const {
        return lib.written.empty() ? std::string() : codec::GetHEXString(lib.written.back());
    }
};

}  // namespace kv52::test
