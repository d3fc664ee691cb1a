// Who may use the main window's line beside its own request cycle, and in what order. The
// main window's search for a module comes first: nothing else sends while it runs. A reply the
// main window is still collecting is let end. Then one of the overview and the bus window (its
// scan, commissioning or profile read) at a time: the one that took the line keeps it until it
// hands it back. While either holds it, the main window's commands stand aside; while the bus
// window holds it, the link's own poll reads nothing (the overview's borrowed line does that
// for the overview's requests).
#pragma once

#include <array>
#include <functional>
#include <string>

#include "mainform/main_form.h"

namespace kv52 {

class LineLease {
  public:
    enum class Holder { Overview, Bus };
    // What a holder does with the line now, for the words the other one is refused with.
    enum class Use { None, Scanning, Working };

    explicit LineLease(MainForm& form) : m_form(form) {}
    LineLease(const LineLease&) = delete;
    LineLease& operator=(const LineLease&) = delete;

    // How a holder tells what it does now (unset: nothing).
    void setUse(Holder who, std::function<Use()> use);
    // Why `who` may not send now, in the words of its window; "" when it may.
    std::string refusal(Holder who) const;
    // Takes (true) or hands back (false) the line for `who`.
    void hold(Holder who, bool on);
    bool holds(Holder who) const { return m_holds[Index(who)]; }

  private:
    static std::size_t Index(Holder who) { return who == Holder::Overview ? 0 : 1; }
    Use use(Holder who) const;

    MainForm& m_form;
    std::array<bool, 2> m_holds{};
    std::array<std::function<Use()>, 2> m_use;
    cComm* m_busHeldComm = nullptr;  // the link the bus window's hold set aside
};

}  // namespace kv52
