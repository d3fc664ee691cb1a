// Profile files as people write and edit them: any text into the parser. A profile that loads
// writes back as a text that loads to the same settings, and its write plan is whole frames of
// at most 123 registers that cover exactly the registers it sets.
#include <string_view>

#include "module/profile.h"
#include "module/write_plan.h"
#include "fuzz_check.h"
#include "rtu/rtu.h"

using namespace kv52;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const profile::Loaded loaded = profile::ParseProfile(text);
    if (!loaded.profile) {
        FUZZ_CHECK(!loaded.error.empty());
        return 0;
    }
    const RegisterValues wanted = loaded.profile->wanted();
    const profile::Loaded again = profile::ParseProfile(profile::ToJson(*loaded.profile));
    FUZZ_CHECK(again.profile && again.profile->wanted() == wanted);

    RegisterValues planned;
    for (const PlannedWrite& w : PlanWrites({}, wanted)) {
        FUZZ_CHECK(!w.values.empty() && w.values.size() <= rtu::kMaxWriteCount);
        const Bytes frame = codec::AppendCRC(w.payload(1));
        const rtu::Length expected = rtu::ExpectedRequestLength(frame.data(), frame.size());
        FUZZ_CHECK(expected.kind == rtu::Length::Known && expected.bytes == frame.size());
        for (std::size_t i = 0; i < w.values.size(); ++i)
            planned[static_cast<std::uint16_t>(w.start + i)] = w.values[i];
    }
    FUZZ_CHECK(planned == wanted);
    return 0;
}
