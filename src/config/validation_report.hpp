// What a validation of the agent's settings finds: errors make a configuration unusable, warnings do not.
// The settings record and the checks both use it; the texts are written beside the checks.
#pragma once

#include <string>
#include <vector>

namespace vyn {

enum class ValidationError {
    InvalidDashboardUrl,
    InvalidApiKey,
    InvalidBandwidthLimit,
    BandwidthLimitTooHigh,
    InvalidLogLevel,
    // No request can carry them: the HTTP client refuses them before sending.
    DashboardUrlControlCharacters,
    ApiKeyControlCharacters,
};

enum class ValidationWarning {
    BandwidthLimitNotSet = 0,
    LogLevelNotSet = 1,
    DashboardUrlNotSet = 2,
    ApiKeyFormatWarning = 3,
};

std::string display(ValidationError e);
std::string debug_name(ValidationError e);
std::string display(ValidationWarning w);
std::string debug_name(ValidationWarning w);

struct ValidationReport {
    std::vector<ValidationError> errors;
    std::vector<ValidationWarning> warnings;
    bool is_valid() const { return errors.empty(); }
};

}  // namespace vyn
