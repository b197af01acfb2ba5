// A job's hooks as stored: what the reader takes, written with hooks_to_json(), reads back equal.
#include "fuzz_support.hpp"
#include "jobs/persistence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto hooks = vyn::hooks_from_json(std::string(vyn::fuzz::as_text(data, size)));
    if (!hooks) return 0;
    const auto again = vyn::hooks_from_json(vyn::hooks_to_json(*hooks));
    vyn::fuzz::require(again && *again == *hooks, "hooks_to_json() of read hooks reads back equal");
    return 0;
}
