// A command from MQTT: any topic and payload into kv52d's readers. A topic is a command or
// not; one that is names a module (no '/'), a channel 1 to 32 and a value, and builds back to
// itself; a payload is a value (text without control characters, at most 64 bytes) or refused
// with a reason.
#include <string>
#include <string_view>

#include "daemon/mqtt_command.h"
#include "daemon/mqtt_model.h"
#include "fuzz_check.h"

using namespace kv52::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // The topic up to the first NUL, the payload after it.
    const std::size_t nul = all.find('\0');
    const std::string topic(all.substr(0, nul));
    const std::string_view payload =
        nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);

    MqttConfig c;
    c.prefix = "kv52/plant";
    const Topics topics("plant", c);
    if (const auto cmd = topics.parseCommand(topic)) {
        FUZZ_CHECK(!cmd->module.empty() && cmd->module.find('/') == std::string::npos);
        FUZZ_CHECK(cmd->channel >= 0 && cmd->channel < 32);
        FUZZ_CHECK(topics.command(cmd->module, cmd->channel, cmd->value) == topic);
    }
    const CommandPayload p = ParseCommandPayload(payload);
    FUZZ_CHECK(p.value.has_value() != !p.error.empty());
    if (p.value) {
        if (const auto* s = std::get_if<std::string>(&*p.value)) {
            FUZZ_CHECK(!s->empty() && s->size() <= kMaxCommandPayload);
            FUZZ_CHECK(IsPlainName(*s));
        }
    }
    return 0;
}
