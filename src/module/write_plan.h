// Plan, then send: what the module holds and what the user wants become the fewest frames,
// one 0x10 write over each run of neighbouring registers and 0x06 for a lone one; the same
// runs are read back and each register is judged against what was written.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "codec/codec.h"

namespace kv52 {

using RegisterValues = std::map<std::uint16_t, std::uint16_t>;

struct PlannedWrite {
    std::uint16_t start;
    std::vector<std::uint16_t> values;
    bool single() const { return values.size() == 1; }
    bool operator==(const PlannedWrite&) const = default;
    // The request payload (no CRC): 0x06 for one register, else 0x10.
    Bytes payload(std::uint8_t station) const;
};

// Registers of `wanted` whose value differs from `held` (or that `held` lacks), as frames.
// A run never exceeds the 123 registers one 0x10 frame can carry.
std::vector<PlannedWrite> PlanWrites(const RegisterValues& held, const RegisterValues& wanted);

enum class ReadBack { Confirmed, Differs, Missing };
struct ReadBackResult {
    ReadBack verdict;
    std::uint16_t read = 0;  // what the module holds now, with Confirmed and Differs
};
// Each written register against what a read-back returned for it.
std::map<std::uint16_t, ReadBackResult> CheckReadBack(const RegisterValues& written,
                                                      const RegisterValues& readBack);

}  // namespace kv52
