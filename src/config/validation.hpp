// Validation of the agent's settings: the checks of a configuration record.
#pragma once

#include "config/validation_report.hpp"

namespace vyn {

inline constexpr const char* kApiKeyPrefix1 = VYN_API_KEY_PREFIX_1;
inline constexpr const char* kApiKeyPrefix2 = VYN_API_KEY_PREFIX_2;

struct AgentConfig;
ValidationReport validate_config(const AgentConfig& config);

}  // namespace vyn
