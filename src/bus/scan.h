// The bus scan: a roll call at address 0 at every setting, then each station of the settings
// that answered, read twice to tell a module from a collision.
#pragma once

#include <functional>
#include <vector>

#include "bus/bus_line.h"
#include "module/register_map.h"

namespace kv52::bus {

struct ScanPlan {
    int first = regs::kStationMin;
    int last = regs::kStationMax;
    std::vector<long> bauds;  // in order
    bool baudsNamed = false;  // the rates were named: swept whatever address 0 says
    std::vector<int> stops;   // 1 and/or 2
    int namedStop = 1;        // the stop bits of the settings swept without a roll call
    Parity parity = Parity::None;
    // false: no roll call at address 0 (a gateway drops unit 0); every setting is swept.
    bool rollCall = true;
};

struct FoundModule {
    int station = 0;
    LineSettings line;                 // where it answered
    std::vector<std::uint16_t> block;  // station, baud, module temp, ID, stop, parity
    bool collision = false;            // replies failed the CRC or disagreed
};

struct ScanProgress {
    LineSettings line;
    int station = 0;  // 0: the roll call at address 0
    int found = 0;    // modules found so far (collisions not counted)
};

struct ScanResult {
    std::vector<FoundModule> found;  // by rate, then station
    bool complete = true;            // false when interrupted
    std::vector<BusSetting> swept;
    ScanProgress stoppedAt;  // where an interruption came
    int portError = 0;       // a failed sio call ended the scan
};

struct ScanObserver {
    std::function<bool()> interrupted;  // asked before every step; true ends the scan
    std::function<void(const ScanProgress&)> progress;
    std::function<void(const FoundModule&)> found;  // a module or a collision, as found
};

// Every setting of the plan is called at address 0 once (every module answers a read there);
// settings that answered, and the named ones, are then read station by station.
Task<ScanResult> ScanBus(BusLine& bus, ScanPlan plan, ScanObserver observer);

}  // namespace kv52::bus
