// The telnet stream of an RFC 2217 server, cut into reads anywhere: the data and the commands
// are the same whatever the cuts, and data never holds more bytes than came.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_check.h"
#include "serial/sio_net_telnet.h"

using namespace kv52::net::telnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto cuts = in.ConsumeBytes<std::uint8_t>(8);
    const auto stream = in.ConsumeRemainingBytes<std::uint8_t>();

    Decoder whole;
    std::vector<std::uint8_t> wholeData;
    std::vector<Command> wholeCommands;
    whole.feed(stream.data(), stream.size(), wholeData, wholeCommands);
    FUZZ_CHECK(wholeData.size() <= stream.size());

    Decoder pieces;
    std::vector<std::uint8_t> pieceData;
    std::vector<Command> pieceCommands;
    std::size_t pos = 0;
    for (const auto c : cuts) {
        const std::size_t n = std::min<std::size_t>(c, stream.size() - pos);
        pieces.feed(stream.data() + pos, n, pieceData, pieceCommands);
        pos += n;
    }
    pieces.feed(stream.data() + pos, stream.size() - pos, pieceData, pieceCommands);
    FUZZ_CHECK(pieceData == wholeData);
    FUZZ_CHECK(pieceCommands.size() == wholeCommands.size());
    for (std::size_t i = 0; i < wholeCommands.size(); ++i) {
        FUZZ_CHECK(pieceCommands[i].verb == wholeCommands[i].verb);
        FUZZ_CHECK(pieceCommands[i].sub == wholeCommands[i].sub);
        FUZZ_CHECK(wholeCommands[i].sub.size() <= Decoder::kMaxSub);
    }
    // Data escaped for the server reads back as the same data.
    Decoder back;
    std::vector<std::uint8_t> again;
    std::vector<Command> none;
    const auto escaped = Escape(stream.data(), stream.size());
    back.feed(escaped.data(), escaped.size(), again, none);
    FUZZ_CHECK(again == stream && none.empty());
    return 0;
}
