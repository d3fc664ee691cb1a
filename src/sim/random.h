// The simulator's one source of pseudo-random numbers, so that a seed fixes everything.
#pragma once

#include <cstdint>

namespace kv52::sim {

// SplitMix64: advances state and returns the next 64 random bits.
inline std::uint64_t SplitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace kv52::sim
