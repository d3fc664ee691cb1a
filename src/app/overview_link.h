// The one place where the overview meets the main window's handlers: the link it borrows,
// when the line is not free (the lease's word: a search, the bus window, a reply the main
// window is still collecting), the main window's station address, and the hold on the main
// window's commands.
#pragma once

#include "app/frm_overview.h"

namespace kv52 {

class LineLease;
class MainForm;

frmOverview::MainLink OverviewLinkFor(MainForm& form, LineLease& lease);

}  // namespace kv52
