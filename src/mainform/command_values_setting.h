// The window's restart and communication-reset values: kv52's own defaults unless the settings
// file holds the values of the module's manual in a section of its own ([Module] RestartValue
// and ResetValue). Read once at start and never written by the window; section "Config" keeps
// only the port panel's two keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "module/command_values.h"
#include "platform/view.h"

namespace kv52 {

inline constexpr std::string_view kCommandValuesSection = "Module";
inline constexpr std::string_view kRestartValueKey = "RestartValue";
inline constexpr std::string_view kResetValueKey = "ResetValue";

struct CommandValuesSetting {
    regs::CommandValues values;
    // What the user is told at start (on stderr, never in the monitor): each value that is not
    // the default, and each value refused (the default stays then).
    std::vector<std::string> notes;
};

CommandValuesSetting ReadCommandValuesSetting(const ISettingsStore& settings);

}  // namespace kv52
