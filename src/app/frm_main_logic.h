// The window's logic: creates MainForm (and the detection handlers) over a frmMain, forwards
// every click to its handler and runs the load.
#pragma once

#include <memory>

#include "app/frm_main.h"
#include "serial/port_table.h"
#include "serial/sio.h"

namespace kv52 {

class MainForm;
class Detection;

struct FrmMainServices {
    ISerialLib& lib;
    ISettingsStore& settings;
    const PortTable* ports = nullptr;
};

// Attaches the logic to the window and runs the load (the port list, the stored selections).
// The services must outlive the window.
void LoadMainForm(frmMain& window, FrmMainServices services);

// The serial library of the windows: every port of the table; a network line connects off the
// window's thread, and while the thread waits for it the windows keep drawing and their timers
// run (user input waits until the open is decided).
std::unique_ptr<ISerialLib> MakeWindowSerialLib(PortTable ports);

// The handlers behind a loaded window, or null before LoadMainForm and after the close.
MainForm* FormOf(frmMain& window);
Detection* DetectionOf(frmMain& window);

class frmOverview;
// Opens (or raises) the window of all channels over this window's link; null before the load.
frmOverview* ShowOverview(frmMain& window);
frmOverview* OverviewOf(frmMain& window);
class frmBus;
// Opens (or raises) the bus window over this window's link; null before the load.
frmBus* ShowBus(frmMain& window);
frmBus* BusOf(frmMain& window);
// While the overview drives the line, the Read, Set and all-channel commands send nothing.
bool MainHeldBack(frmMain& window);

}  // namespace kv52
