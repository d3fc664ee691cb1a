// Command text and integer lists as people type them: the hex parser with any delimiter, the
// tool's lenient form, framing, and the integer list reader.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

#include "codec/codec.h"
#include "fuzz_check.h"

using namespace kv52;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string delimiter = in.ConsumeRandomLengthString(3);
    const std::string text = in.ConsumeRemainingBytesAsString();

    if (!delimiter.empty()) {
        const auto parsed = codec::ParseHexText(text, delimiter);
        if (parsed) {
            FUZZ_CHECK(!parsed->empty());
            // What parses comes back the same from its dump.
            FUZZ_CHECK(codec::ParseHexText(codec::GetHEXString(*parsed)) == parsed);
        }
        const Bytes lenient = codec::GetByteArrForHexString(text, delimiter);
        FUZZ_CHECK(parsed ? lenient == *parsed : lenient.empty());
    }

    const Bytes frame = codec::FrameCommandText(text);
    FUZZ_CHECK(frame.empty() ||
               (frame.size() >= 3 && codec::CrcTrails(frame.data(), frame.size())));

    const auto numbers = codec::initArr_Long(text);
    FUZZ_CHECK(numbers.size() ==
               static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    return 0;
}
