// The four checks of a configuration, in their fixed order.
#include "config/validation.hpp"

#include <string_view>

#include "common/text.hpp"
#include "config/agent_config.hpp"

namespace vyn {

// The numbers in these texts repeat the limits in validate_config (16 and 100000) and must change
// with them. There is no default label, so compilers can warn when an enumerator has no case; the
// last return serves values that match none.
std::string display(ValidationError e) {
    switch (e) {
        case ValidationError::InvalidDashboardUrl: return "dashboard_url must start with http:// or https://";
        case ValidationError::InvalidApiKey: return "api_key is required and must be at least 16 characters";
        case ValidationError::InvalidBandwidthLimit: return "bandwidth_limit_mbps must be greater than 0";
        case ValidationError::BandwidthLimitTooHigh:
            return "bandwidth_limit_mbps exceeds maximum reasonable value (100000 Mbps = 100 Gbps)";
        case ValidationError::InvalidLogLevel: return "log_level must be one of: error, warn, info, debug, trace";
        case ValidationError::DashboardUrlControlCharacters: return "dashboard_url must not contain control characters";
        case ValidationError::ApiKeyControlCharacters: return "api_key must not contain control characters";
    }
    return "";
}

// ConfigError::debug() prints these names in its lists, so a renamed enumerator needs its string
// changed too.
std::string debug_name(ValidationError e) {
    switch (e) {
        case ValidationError::InvalidDashboardUrl: return "InvalidDashboardUrl";
        case ValidationError::InvalidApiKey: return "InvalidApiKey";
        case ValidationError::InvalidBandwidthLimit: return "InvalidBandwidthLimit";
        case ValidationError::BandwidthLimitTooHigh: return "BandwidthLimitTooHigh";
        case ValidationError::InvalidLogLevel: return "InvalidLogLevel";
        case ValidationError::DashboardUrlControlCharacters: return "DashboardUrlControlCharacters";
        case ValidationError::ApiKeyControlCharacters: return "ApiKeyControlCharacters";
    }
    return "";
}

std::string display(ValidationWarning w) {
    switch (w) {
        case ValidationWarning::BandwidthLimitNotSet:
            return "bandwidth_limit_mbps is not set, using default (unlimited)";
        case ValidationWarning::LogLevelNotSet: return "log_level is not set, using default (info)";
        case ValidationWarning::DashboardUrlNotSet:
            // Built from the constant that defaults() uses, so the text follows the URL in effect
            // for the build.
            return std::string("dashboard_url is not set, using default (") + kDefaultDashboardUrl + ")";
        case ValidationWarning::ApiKeyFormatWarning:
            return std::string("api_key format is unusual (expected ") + kApiKeyPrefix1 + " or " + kApiKeyPrefix2 +
                   " prefix)";
    }
    return "";
}

std::string debug_name(ValidationWarning w) {
    switch (w) {
        case ValidationWarning::BandwidthLimitNotSet: return "BandwidthLimitNotSet";
        case ValidationWarning::LogLevelNotSet: return "LogLevelNotSet";
        case ValidationWarning::DashboardUrlNotSet: return "DashboardUrlNotSet";
        case ValidationWarning::ApiKeyFormatWarning: return "ApiKeyFormatWarning";
    }
    return "";
}

namespace {
bool starts_with(std::string_view s, std::string_view prefix) {
    // substr cuts at the end of `s`, so a text shorter than the prefix, such as "http", simply
    // compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}
}  // namespace

// Runs all four checks without stopping at an error, and each adds at most one finding. A record
// with only an https URL and an app_version gets the error InvalidApiKey and the warnings
// BandwidthLimitNotSet and LogLevelNotSet, in that order of checks.
ValidationReport validate_config(const AgentConfig& c) {
    ValidationReport r;
    if (!c.dashboard_url) {
        r.warnings.push_back(ValidationWarning::DashboardUrlNotSet);
    } else if (!starts_with(*c.dashboard_url, "http://") && !starts_with(*c.dashboard_url, "https://")) {
        r.errors.push_back(ValidationError::InvalidDashboardUrl);
    } else if (has_control(*c.dashboard_url)) {
        r.errors.push_back(ValidationError::DashboardUrlControlCharacters);
    }

    // The length is taken in bytes from the untrimmed key, so the trim test is needed as well: 20
    // blanks are long enough but hold no key.
    if (!c.api_key || trim_unicode(*c.api_key).empty() || c.api_key->size() < 16) {
        r.errors.push_back(ValidationError::InvalidApiKey);
    } else if (has_control(*c.api_key)) {
        r.errors.push_back(ValidationError::ApiKeyControlCharacters);
    } else {
        // The prefix is looked for after trimming, so blanks around the key do not hide it. A miss
        // is only a warning, and a key of another shape is still accepted.
        std::string_view trimmed = trim_unicode(*c.api_key);
        if (trimmed.size() < 6 || (!starts_with(trimmed, kApiKeyPrefix1) && !starts_with(trimmed, kApiKeyPrefix2))) {
            r.warnings.push_back(ValidationWarning::ApiKeyFormatWarning);
        }
    }

    // Leaving the key out is the way to ask for no limit; 0 does not mean unlimited but is an
    // error. 100000 itself passes, 100001 does not.
    if (!c.bandwidth_limit_mbps) {
        r.warnings.push_back(ValidationWarning::BandwidthLimitNotSet);
    } else if (*c.bandwidth_limit_mbps == 0) {
        r.errors.push_back(ValidationError::InvalidBandwidthLimit);
    } else if (*c.bandwidth_limit_mbps > 100000) {
        r.errors.push_back(ValidationError::BandwidthLimitTooHigh);
    }

    if (!c.log_level) {
        r.warnings.push_back(ValidationWarning::LogLevelNotSet);
    } else {
        const auto& l = *c.log_level;
        // Only these exact lower-case words pass: "INFO" and "warning" are errors.
        if (l != "error" && l != "warn" && l != "info" && l != "debug" && l != "trace") {
            r.errors.push_back(ValidationError::InvalidLogLevel);
        }
    }
    return r;
}

ValidationReport AgentConfig::validate() const {
    return validate_config(*this);
}

}  // namespace vyn
