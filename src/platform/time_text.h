// Times as text for logs and payloads that other programs read.
#pragma once

#include <cstdint>
#include <string>

namespace kv52 {

// ISO 8601 in UTC with milliseconds, "2025-12-15T12:00:00.123Z", from Unix milliseconds
// (before 1970 too).
std::string IsoTimeUtc(std::int64_t unixMs);

}  // namespace kv52
