// What a user types or picks in the overview's cells, for every value of the table: a text is
// either refused with a message or becomes a word, and what a writable cell shows for that word
// is read back as the same word.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "overview/module_table.h"

using namespace kv52;
using namespace kv52::overview;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int which = in.ConsumeIntegralInRange(0, kColumns + kModuleValues - 1);
    const Item item = which < kColumns ? ChannelItem(in.ConsumeIntegralInRange(0, kChannels - 1),
                                                     static_cast<Column>(which))
                                       : ModuleItem(static_cast<ModuleValue>(which - kColumns));
    const std::string text = in.ConsumeRemainingBytesAsString();
    const Parsed parsed = ParseText(item, text);
    if (!parsed.word) {
        FUZZ_CHECK(!parsed.message.empty());
        return 0;
    }
    if (item.writable) {
        const Parsed shown = ParseText(item, ShowWord(item.kind, *parsed.word));
        FUZZ_CHECK(shown.word == parsed.word);
    }
    return 0;
}
