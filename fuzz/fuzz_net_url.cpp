// Network line URLs from the command line and KV52_PORTS. A URL that is read writes back to
// text that reads to the same URL; one that is refused says why.
#include <string>

#include "fuzz_check.h"
#include "serial/net_url.h"

using namespace kv52::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto url = ParseNetUrl(text, &error);
    if (!url) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(url->port >= 1 && !url->host.empty());
    FUZZ_CHECK(url->unit >= -1 && url->unit <= 255);
    const auto again = ParseNetUrl(ToString(*url), &error);
    FUZZ_CHECK(again && ToString(*again) == ToString(*url));
    FUZZ_CHECK(again->host == url->host && again->port == url->port && again->baud == url->baud);
    return 0;
}
