// KV52_PORTS (and the same text from the settings) against any list of machine devices. A
// table that is built holds only numbers from 1 to 100, and a whole table (no "+") reads back
// the same from its own text.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "fuzz_check.h"
#include "serial/port_table.h"

using namespace kv52;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string mapping = in.ConsumeRandomLengthString(200);
    std::vector<std::string> devices;
    while (in.remaining_bytes() > 0 && devices.size() < 120)
        devices.push_back(in.ConsumeRandomLengthString(16));

    std::string error;
    const auto table = PortTable::Build(mapping, devices, &error);
    if (!table) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    for (const auto& [number, path] : table->entries()) {
        FUZZ_CHECK(number >= 1 && number <= PortTable::kMaxPortNumber);
        FUZZ_CHECK(table->path(number) == path);
    }
    const std::string_view whole = codec::TrimBlanks(mapping);
    if (!whole.empty() && whole[0] != '+') {
        const auto again = PortTable::Build(table->ToString(), {}, &error);
        FUZZ_CHECK(again && again->entries() == table->entries());
    }
    return 0;
}
