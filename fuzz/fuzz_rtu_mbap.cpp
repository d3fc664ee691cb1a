// Modbus TCP answers from a gateway: any stream is taken apart into frames or found broken,
// never read beyond its end; every frame taken turns into an RTU frame with a valid CRC, and
// an RTU request turns into an MBAP frame that reads back to the same PDU.
#include <vector>

#include "codec/codec.h"
#include "fuzz_check.h"
#include "rtu/mbap.h"

using namespace kv52::rtu::mbap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> stream(data, data + size);
    Frame f;
    while (true) {
        const std::size_t before = stream.size();
        const Take t = TakeFrame(stream, f);
        if (t != Take::Frame) {
            FUZZ_CHECK(stream.size() == before);
            break;
        }
        FUZZ_CHECK(stream.size() + kHeader + f.pdu.size() == before);
        FUZZ_CHECK(!f.pdu.empty() && f.pdu.size() <= kMaxPdu);
        const auto rtu = ToRtu(f.unit, f.pdu);
        FUZZ_CHECK(kv52::codec::CheckCRC(rtu, static_cast<std::int16_t>(rtu.size())));

        std::vector<std::uint8_t> request = FromRtu(rtu, 7, f.unit);
        Frame back;
        FUZZ_CHECK(TakeFrame(request, back) == Take::Frame && request.empty());
        FUZZ_CHECK(back.pdu == f.pdu && back.transaction == 7 && back.unit == f.unit);
    }
    FUZZ_CHECK(FromRtu(data, size, 1, 1).empty() || size >= 4);
    return 0;
}
