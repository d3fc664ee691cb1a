// Commissioning the one new module on a line: found by its module-wide block at address 0 (or
// reached by the communication reset while it is switched on), set to its station and line,
// confirmed at the new settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bus/bus_line.h"
#include "module/command_values.h"
#include "module/register_map.h"

namespace kv52::bus {

struct CommissionTarget {
    int station = 1;
    LineSettings line;
};

// Register writes that take the module-wide block `current` to the target, by the write
// planner: only the registers that differ, neighbours in one 0x10 frame. Payloads for
// `station`, without CRC.
std::vector<Bytes> PlanLineWrites(std::uint8_t station, const std::vector<std::uint16_t>& current,
                                  const CommissionTarget& target);

// Commissioning is no race once the module is found: every exchange that configures it waits
// this much longer than a scan would, and is tried three times.
inline constexpr std::uint32_t kConfigureExtraMs = 100;
inline constexpr int kConfigureAttempts = 3;

// What answered the roll call at one setting: a module (its block read at address 0) or
// several at once (replies that fail the CRC or disagree).
struct RollCallAnswer {
    LineSettings line;
    bool collision = false;
    std::vector<std::uint16_t> block;  // without a collision
};

// What commissioning tells while it works.
struct CommissionEvent {
    enum Kind {
        AnswersAt,           // a module answers at `line` as `station`: it is set directly
        PowerUpsNeeded,      // `count` power-ups are needed to try every setting
        SwitchOn,            // resets go out at `settings` for `waitMs`; group 0 is the first
        ResetTaken,          // the module took the reset at `line`: station 1, 9600 8N1
        AnswersAfterWindow,  // refused the reset at `line`, answers as `station`
        NoEchoInGroup,       // nothing took the reset at `settings`; the next group follows
        Restarting,          // the module restarts at the target's station and line
    } kind = AnswersAt;
    LineSettings line;
    int station = 0;
    int count = 0;
    std::size_t group = 0;
    std::vector<BusSetting> settings;
    std::uint32_t waitMs = 0;
};

struct CommissionOptions {
    std::uint32_t waitMs = 30000;  // for the module to appear after the prompt
    // The most one power-up is trusted to take for resets (the window is 2 s, the module
    // needs some of it to start).
    std::uint32_t windowBudgetMs = 1500;
    std::function<bool()> interrupted = [] { return false; };
    std::function<void(const CommissionEvent&)> report;
    // Writes a profile at the module's present station (the line is set); empty: none.
    std::function<Task<Reply>(BusLine&, std::uint8_t station)> applyProfile;
    // The values the module takes in its restart and communication-reset registers.
    regs::CommandValues commands;
};

struct CommissionResult {
    enum Kind {
        Done,
        StationTaken,    // the target station answers already at the target line
        SeveralModules,  // the roll call found more than the one new module: nothing written
        NoModule,        // nothing answered within the wait
        WindowMissed,    // a module is on but refused the reset and could not be read
        NotConfirmed,    // it did not answer at its new settings
        Failed,          // a write was refused or answered badly, or the port failed
        Interrupted,
    } kind = Done;
    // Where Failed came.
    enum Step {
        None,
        PortRefused,    // the port refused `line`
        ReadingLine,    // the check that the target station is free
        ReadingModule,  // at `line`, before writing
        ApplyingProfile,
        WritingLine,
        RestartingModule,
        Confirming,
        SendingReset,
    } step = None;
    LineSettings line;                    // Failed at PortRefused/ReadingModule; WindowMissed
    Reply reply;                          // Failed: the verdict; NotConfirmed: the last failure
    bool heldOther = false;               // NotConfirmed: it answered with other settings last
    bool answeredOnce = false;            // NotConfirmed: any verdict came (else no reply at all)
    std::vector<std::uint16_t> block;     // at the new settings (Done) or of the taken station
    std::vector<RollCallAnswer> modules;  // SeveralModules: what the roll call found
    std::uint32_t waitMs = 0;             // NoModule
    int portError = 0;
};

// Settings in the order resets and address-0 probes go out, grouped so each group fits in one
// power-up (its resets take at most `budgetMs` in all).
std::vector<std::vector<BusSetting>> ResetGroups(const std::vector<long>& rates,
                                                 const AutoTimeout& timing, Parity parity,
                                                 std::uint32_t budgetMs);

// Commissioning exists for the one new module that is switched on: a roll call at every
// setting finds it by its module-wide block read at address 0 (its station is the block's
// first word); more than one module found (at two settings, or a collision at one) is
// refused with nothing written. No module: the communication reset at every setting while the
// user switches it on.
Task<CommissionResult> Commission(BusLine& bus, CommissionTarget target, CommissionOptions options);

}  // namespace kv52::bus
