// The configuration file: what the reader takes, written with to_toml(), reads back equal.
#include "config/agent_config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto config = vyn::parse_config_toml(std::string(vyn::fuzz::as_text(data, size)));
    if (!config) return 0;
    const auto written = config->to_toml();
    if (!written) return 0;
    const auto again = vyn::parse_config_toml(*written);
    vyn::fuzz::require(again && *again == *config, "to_toml() of a read configuration reads back equal");
    return 0;
}
