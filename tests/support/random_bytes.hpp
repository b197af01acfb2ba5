// Reproducible contents for the files that transfer tests move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace vyn::test {

inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace vyn::test
