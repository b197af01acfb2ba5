// The real wall time as the agent stamps it, for records that need a current stamp but no exact one.
// Header-only, so the benchmarks can use it without the test library.
#pragma once

#include <chrono>
#include <string>

#include "common/time.hpp"

namespace vyn::test {

inline std::string now_rfc3339() {
    return rfc3339(std::chrono::system_clock::now());
}

}  // namespace vyn::test
