// What a line lets the bus do. A local port and an RFC 2217 serial server run whatever rate the
// bus sets; a transparent serial server (tcp://) and a Modbus TCP gateway (modbus-tcp://) run at
// the rate their far end is set to, and a gateway drops requests to address 0. kv52ctl and the
// bus window decide by these, each in its own words.
#pragma once

#include <optional>

#include "bus/line.h"
#include "serial/sio_net.h"

namespace kv52::bus {

// Why commissioning cannot run over a line: it calls the module at every rate (and at address
// 0) and moves it to a new rate.
enum class CommissionBar {
    None,       // it can
    FixedRate,  // the far end's rate is set at the server (tcp://)
    Gateway,    // a gateway: no address 0, no rate of ours (modbus-tcp://)
};
// `net`: the line's network facts, nullopt for a local port.
CommissionBar CommissionBarOf(const std::optional<NetLineInfo>& net);

// The one rate a scan can sweep over a line whose far end's rate is not ours to set: the rate
// its URL names, else `line`'s; 0 when the bus sets the rate (every rate can be swept).
long OwnRate(const std::optional<NetLineInfo>& net, const LineSettings& line);

}  // namespace kv52::bus
