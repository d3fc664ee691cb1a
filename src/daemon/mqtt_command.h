// A command from MQTT: `<prefix>/<module>/ch<N>/<value>/set` with the value as its payload, as
// the console takes it ("-1.5", "NTC", "off", true). The payload is read here, before the one
// write path checks the value against the policy and the catalog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/write_path.h"

namespace kv52::daemon {

inline constexpr std::size_t kMaxCommandPayload = 64;

struct CommandPayload {
    std::optional<WriteValue> value;  // nullopt: refused, see error
    std::string error;
};
// Blanks around the payload are dropped; `true` and `false` are JSON's; a JSON string in
// quotes is its text; anything else is the text as it is. Refused: empty, over 64 bytes, not
// UTF-8, control characters.
CommandPayload ParseCommandPayload(std::string_view payload);

}  // namespace kv52::daemon
