// Pin files: the text through the agent's reader.
#include "crypto/pinning.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)vyn::crypto::parse_pinning_config(std::string(vyn::fuzz::as_text(data, size)));
    return 0;
}
