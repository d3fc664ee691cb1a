/*
 * Builds the callbacks through which the overview uses the main window's connection; they capture
 * references, so form and lease must outlive the link, while the station text is read once.
 */
#include "app/overview_link.h"

#include "mainform/line_lease.h"
#include "mainform/main_form.h"

namespace kv52 {

frmOverview::MainLink OverviewLinkFor(MainForm& form, LineLease& lease) {
    frmOverview::MainLink l;
    l.comm = [&form] { return form.oComm(); };
    l.busyElsewhere = [&lease] { return lease.refusal(LineLease::Holder::Overview); };
    l.holdMain = [&lease](bool on) { lease.hold(LineLease::Holder::Overview, on); };
    l.station = form.view().text("Slaveaddr");
    return l;
}

}  // namespace kv52
