/*
 * Overlays the restart and communication-reset values found in the settings store on the defaults,
 * one key at a time through a shared lambda, and collects notes for the caller to show.
 */
#include "mainform/command_values_setting.h"

namespace kv52 {

CommandValuesSetting ReadCommandValuesSetting(const ISettingsStore& settings) {
    CommandValuesSetting s;
    const auto read = [&](std::string_view key, std::string_view what, std::uint16_t& value) {
        const std::string where = std::string(kCommandValuesSection) + "/" + std::string(key);
        const std::string text = settings.value(kCommandValuesSection, key, "");
        // Empty text keeps the default without a note; only text that fails to parse is reported
        // as refused.
        if (text.empty()) return;
        const auto v = regs::ParseCommandValue(text);
        if (!v) {
            s.notes.push_back("the settings file's " + regs::CommandValueError(where, text) +
                              "; the " + std::string(what) + " stays " +
                              regs::CommandValueText(value));
            return;
        }
        // Must run before the assignment below, while value still holds the default the note
        // quotes.
        if (*v != value) {
            s.notes.push_back(std::string(what) + " " + regs::CommandValueText(*v) +
                              " from the settings file's " + where + " (default " +
                              regs::CommandValueText(value) + ")");
        }
        value = *v;
    };
    read(kRestartValueKey, "restart value", s.values.restart);
    read(kResetValueKey, "communication-reset value", s.values.commReset);
    return s;
}

}  // namespace kv52
