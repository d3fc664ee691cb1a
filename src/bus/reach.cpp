/*
 * Both answers turn first on the rate: no network facts, or a rate that can be set, give None and
 * 0.
 */
#include "bus/reach.h"

namespace kv52::bus {

CommissionBar CommissionBarOf(const std::optional<NetLineInfo>& net) {
    if (!net || net->canSetRate) return CommissionBar::None;
    return net->canBroadcast ? CommissionBar::FixedRate : CommissionBar::Gateway;
}

long OwnRate(const std::optional<NetLineInfo>& net, const LineSettings& line) {
    if (!net || net->canSetRate) return 0;
    return net->fixedRate > 0 ? net->fixedRate : line.baud;
}

}  // namespace kv52::bus
