// What the parts of the main window's logic share: the button table with its one guard, the
// reply timer's wiring and the modal box.
#include "device/main_form.h"

#include <algorithm>

namespace kv52 {

namespace {

constexpr int kReplyDelayMs = 300;

// Every button the window hands to the form. All but "CLR" are held while another driver has
// the line: they send on it, or open or close it under the other driver.
constexpr MainForm::Button kButtons[] = {
    {"cmdOpenPort", &MainForm::cmdOpenPort_Click, true},
    {"cmdClosePort", &MainForm::cmdClosePort_Click, true},
    {"Command23", &MainForm::Command23_Click, false},
    {"Command8", &MainForm::Command8_Click, true},
    {"Command2", &MainForm::Command2_Click, true},
    {"Command3", &MainForm::Command3_Click, true},
    {"Command9", &MainForm::Command9_Click, true},
    {"Command10", &MainForm::Command10_Click, true},
    {"B_read", &MainForm::B_read_Click, true},
    {"B_set", &MainForm::B_set_Click, true},
    {"Command11", &MainForm::Command11_Click, true},
    {"Command27", &MainForm::Command27_Click, true},
    {"Command26", &MainForm::Command26_Click, true},
    {"Command15", &MainForm::Command15_Click, true},
    {"Command16", &MainForm::Command16_Click, true},
    {"Command20", &MainForm::Command20_Click, true},
    {"Command21", &MainForm::Command21_Click, true},
    {"Command7", &MainForm::Command7_Click, true},
    {"Command6", &MainForm::Command6_Click, true},
    {"Command25", &MainForm::Command25_Click, true},
    {"Command58", &MainForm::Command58_Click, true},
    {"Command65", &MainForm::Command65_Click, true},
    {"Command64", &MainForm::Command64_Click, true},
    {"Command57", &MainForm::Command57_Click, true},
    {"Command60", &MainForm::Command60_Click, true},
    {"Command59", &MainForm::Command59_Click, true},
    {"Command83", &MainForm::Command83_Click, true},
    {"Command12", &MainForm::Command12_Click, true},
    {"Command17", &MainForm::Command17_Click, true},
    {"Command13", &MainForm::Command13_Click, true},
    {"Command14", &MainForm::Command14_Click, true},
};

}  // namespace

MainForm::MainForm(Deps deps) : m_deps(deps) {
    m_deps.Timer1.setEnabled(false);
    m_deps.Timer1.setInterval(kReplyDelayMs);
    m_timer1Sub = TimerSubscription(m_deps.Timer1, [this] { Timer1_Timer(); });
}

MainForm::~MainForm() {
    Form_Unload();
}

std::span<const MainForm::Button> MainForm::buttons() {
    return kButtons;
}

void MainForm::click(std::string_view control) {
    const auto* b = std::find_if(std::begin(kButtons), std::end(kButtons),
                                 [&](const Button& row) { return row.control == control; });
    if (b == std::end(kButtons) || (b->held && commandsHeld())) return;
    (this->*(b->handler))();
}

void MainForm::ShowBox(std::string_view text, MsgIcon icon, std::string_view title) {
    ++m_boxDepth;
    m_deps.view.messageBox(text, icon, title);
    --m_boxDepth;
    if (m_boxDepth == 0 && m_replyDeferred && !m_inHandleReply) HandleReply();
}

}  // namespace kv52
