// The service's state told to systemd (Type=notify): READY=1 once every listener is bound and
// the lines run, WATCHDOG=1 while the main loop turns, RELOADING=1 and READY=1 around a reload,
// STOPPING=1 at the end. A datagram to the socket $NOTIFY_SOCKET names, as sd_notify(3) sends
// it; nothing when kv52d was not started by systemd.
#pragma once

#include <chrono>
#include <string>

namespace kv52::daemon {

// Sends `state` ("READY=1", "WATCHDOG=1", ...); false when there is no socket or it failed.
bool NotifySystemd(const std::string& state);

// How often systemd wants WATCHDOG=1 from this process ($WATCHDOG_USEC, for this process by
// $WATCHDOG_PID); zero when it wants none.
std::chrono::microseconds WatchdogInterval();

}  // namespace kv52::daemon
