// The one place where the overview meets the main window's handlers: the link it borrows,
// when the line is not free (a search, a reply the main window is still collecting), the main
// window's station address, and the hold on the main window's commands.
#pragma once

#include <functional>
#include <string>

#include "app/frm_overview.h"

namespace kv52 {

class MainForm;

// `otherDriver` tells why another window (the bus window) has the line, "" when none has.
frmOverview::MainLink OverviewLinkFor(MainForm& form, std::function<void(bool)> holdMain,
                                      std::function<std::string()> otherDriver = {});

}  // namespace kv52
