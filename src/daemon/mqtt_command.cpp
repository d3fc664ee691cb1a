/*
 * Turns the bytes of a command into a value to write, or into an error text for the sender; a bare
 * true or false becomes a boolean, the rest text.
 */
#include "daemon/mqtt_command.h"

#include <nlohmann/json.hpp>

#include "daemon/config.h"

namespace kv52::daemon {

CommandPayload ParseCommandPayload(std::string_view payload) {
    CommandPayload out;
    // Measured before trimming, so surrounding blanks count too.
    if (payload.size() > kMaxCommandPayload) {
        out.error = "the payload is over " + std::to_string(kMaxCommandPayload) + " bytes";
        return out;
    }
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!payload.empty() && blank(payload.front())) payload.remove_prefix(1);
    while (!payload.empty() && blank(payload.back())) payload.remove_suffix(1);
    if (payload.empty()) {
        out.error = "the payload is empty: send the value";
        return out;
    }
    if (!IsPlainName(payload)) {
        out.error = "the payload is not text (UTF-8 without control characters)";
        return out;
    }
    if (payload == "true" || payload == "false") {
        out.value = WriteValue(payload == "true");
        return out;
    }
    if (payload.front() == '"') {
        // Parsing without exceptions: broken JSON gives a discarded value, which is no string.
        const auto j = nlohmann::json::parse(payload, nullptr, false);
        // Checked again after decoding, since an escape such as \n only now becomes a control
        // character.
        if (!j.is_string() || j.get<std::string>().empty() ||
            !IsPlainName(j.get<std::string>())) {
            out.error = "the payload is not a JSON string with a value in it";
            return out;
        }
        out.value = WriteValue(j.get<std::string>());
        return out;
    }
    // A number such as 21.5 stays text here.
    out.value = WriteValue(std::string(payload));
    return out;
}

}  // namespace kv52::daemon
