// What the parts of the main window's logic share: the button table with its one guard, the
// reply timer's wiring and the modal box.
#include "mainform/main_form.h"

#include <algorithm>

namespace kv52 {

namespace {

constexpr int kReplyDelayMs = 300;

// Every button the window hands to the form, and when its click stands aside.
constexpr MainForm::Button kButtons[] = {
    {"cmdOpenPort", &MainForm::cmdOpenPort_Click, MainForm::Hold::DuringScan},
    {"cmdClosePort", &MainForm::cmdClosePort_Click, MainForm::Hold::DuringScan},
    {"Command23", &MainForm::Command23_Click, MainForm::Hold::Never},
    {"Command8", &MainForm::Command8_Click, MainForm::Hold::WhileHeld},
    {"Command2", &MainForm::Command2_Click, MainForm::Hold::WhileHeld},
    {"Command3", &MainForm::Command3_Click, MainForm::Hold::WhileHeld},
    {"Command9", &MainForm::Command9_Click, MainForm::Hold::WhileHeld},
    {"Command10", &MainForm::Command10_Click, MainForm::Hold::WhileHeld},
    {"B_read", &MainForm::B_read_Click, MainForm::Hold::WhileHeld},
    {"B_set", &MainForm::B_set_Click, MainForm::Hold::WhileHeld},
    {"Command11", &MainForm::Command11_Click, MainForm::Hold::WhileHeld},
    {"Command27", &MainForm::Command27_Click, MainForm::Hold::WhileHeld},
    {"Command26", &MainForm::Command26_Click, MainForm::Hold::WhileHeld},
    {"Command15", &MainForm::Command15_Click, MainForm::Hold::WhileHeld},
    {"Command16", &MainForm::Command16_Click, MainForm::Hold::WhileHeld},
    {"Command20", &MainForm::Command20_Click, MainForm::Hold::WhileHeld},
    {"Command21", &MainForm::Command21_Click, MainForm::Hold::WhileHeld},
    {"Command7", &MainForm::Command7_Click, MainForm::Hold::WhileHeld},
    {"Command6", &MainForm::Command6_Click, MainForm::Hold::WhileHeld},
    {"Command25", &MainForm::Command25_Click, MainForm::Hold::WhileHeld},
    {"Command58", &MainForm::Command58_Click, MainForm::Hold::WhileHeld},
    {"Command65", &MainForm::Command65_Click, MainForm::Hold::WhileHeld},
    {"Command64", &MainForm::Command64_Click, MainForm::Hold::WhileHeld},
    {"Command57", &MainForm::Command57_Click, MainForm::Hold::WhileHeld},
    {"Command60", &MainForm::Command60_Click, MainForm::Hold::WhileHeld},
    {"Command59", &MainForm::Command59_Click, MainForm::Hold::WhileHeld},
    {"Command83", &MainForm::Command83_Click, MainForm::Hold::WhileHeld},
    {"Command12", &MainForm::Command12_Click, MainForm::Hold::WhileHeld},
    {"Command17", &MainForm::Command17_Click, MainForm::Hold::WhileHeld},
    {"Command13", &MainForm::Command13_Click, MainForm::Hold::WhileHeld},
    {"Command14", &MainForm::Command14_Click, MainForm::Hold::WhileHeld},
};

}  // namespace

MainForm::MainForm(Deps deps) : m_deps(deps) {
    // Timer1 is only prepared here: it stays off until something enables it.
    m_deps.Timer1.setEnabled(false);
    m_deps.Timer1.setInterval(kReplyDelayMs);
    // The callback captures `this`; that holds because the form can be neither copied nor moved.
    m_timer1Sub = TimerSubscription(m_deps.Timer1, [this] { Timer1_Timer(); });
}

MainForm::~MainForm() {
    // The window may already have called Form_Unload; a second run finds no link and returns
    // early.
    Form_Unload();
}

// The span points at a constant table of static duration, so it stays valid for the life of the
// program.
std::span<const MainForm::Button> MainForm::buttons() {
    return kButtons;
}

// The table row decides whether the click runs. While the overview holds the line and no scan
// runs, Command8 (WhileHeld) is dropped, cmdClosePort (DuringScan) still runs, and Command23
// (Never) runs in either state. A dropped click is not queued or reported.
void MainForm::click(std::string_view control) {
    const auto* b = std::find_if(std::begin(kButtons), std::end(kButtons),
                                 [&](const Button& row) { return row.control == control; });
    // A name missing from the table is ignored without a message, so a new button does nothing
    // until it has a row in kButtons.
    if (b == std::end(kButtons)) return;
    const bool held = (b->hold == Hold::WhileHeld && commandsHeld()) ||
                      (b->hold == Hold::DuringScan && m_scanActive);
    if (held) return;
    (this->*(b->handler))();
}

// Events can still arrive while the box is open, so the depth counts boxes opened on top of each
// other. With box B opened over box A the depth is 2; closing B leaves 1 and nothing happens,
// closing A leaves 0 and a deferred reply is handled then. When the box was opened from within
// HandleReply, m_inHandleReply keeps that method from being entered a second time.
void MainForm::ShowBox(std::string_view text, MsgIcon icon, std::string_view title) {
    ++m_boxDepth;
    m_deps.view.messageBox(text, icon, title);
    --m_boxDepth;
    if (m_boxDepth == 0 && m_replyDeferred && !m_inHandleReply) HandleReply();
}

}  // namespace kv52
