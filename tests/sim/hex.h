// Frames written as hex dumps in test tables.
#pragma once

#include <string_view>

#include "codec/codec.h"

namespace kv52::sim::test {

// The bytes of a dump like "01 03 00 1E"; an empty text is no bytes.
inline Bytes Hex(std::string_view dump) {
    if (dump.empty()) return {};
    return codec::ParseHexText(dump).value();
}

inline std::string Dump(const Bytes& b) { return codec::GetHEXString(b); }

}  // namespace kv52::sim::test
