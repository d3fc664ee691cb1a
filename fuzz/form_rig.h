// The main window's logic on the tests' fake view, the recording serial library and virtual
// time, with COM3 open at 9600 bit/s: the window as the fuzz targets drive it.
#pragma once

#include <memory>

#include "mainform/main_form.h"
#include "fake_view.h"
#include "platform/virtual_time.h"
#include "serial/sio_fake.h"

namespace kv52::fuzz {

struct FormRig {
    static constexpr int kPort = 3;
    VirtualClock clock;
    FakeSerialLib lib{&clock};
    std::unique_ptr<VirtualTimer> timerPCComm = clock.makeTimer();
    std::unique_ptr<VirtualTimer> timer1 = clock.makeTimer();
    test::FakeView view;
    test::MemorySettings settings;
    PortTable ports{{{1, "/dev/ttyUSB0"}, {kPort, "/dev/pts/7"}}};
    std::unique_ptr<MainForm> form;

    FormRig() {
        test::DefineMainWindowControls(view);
        lib.setOpenable({1, kPort});
        form = std::make_unique<MainForm>(
            MainForm::Deps{view, settings, lib, clock, *timerPCComm, *timer1, clock, &ports});
        view.onListChanged = [this](std::string_view c) {
            if (c == "bt") form->bt_Changed();
        };
    }
    ~FormRig() { form.reset(); }

    void loadAndOpen() {
        form->Form_Load();
        view.setListIndex("ComboPort", 1);
        view.setListIndex("Combt", 5);
        form->cmdOpenPort_Click();
    }
};

}  // namespace kv52::fuzz
