// The agent's settings record and its TOML file (config.toml): defaults, load, save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "config/validation_report.hpp"

namespace vyn {

inline constexpr const char* kDefaultDashboardUrl = VYN_DEFAULT_DASHBOARD_URL;
inline constexpr const char* kDefaultAppVersion = "0.3.0";

struct AgentConfig {
    std::optional<std::string> dashboard_url;
    std::optional<std::string> api_key;
    std::optional<std::string> agent_key;
    std::optional<bool> telemetry_enabled;
    std::optional<std::string> machine_id;
    std::optional<std::string> agent_id;
    std::string app_version;
    std::optional<uint64_t> bandwidth_limit_mbps;
    std::optional<std::string> log_level;

    bool operator==(const AgentConfig&) const = default;

    static AgentConfig defaults();
    // Missing file: the defaults, unvalidated, nothing written.
    static Result<AgentConfig, struct ConfigError> load(const std::filesystem::path& path);
    Result<void, struct ConfigSaveError> save(const std::filesystem::path& path) const;
    Result<std::string, std::string> to_toml() const;
    // The checks of config/validation, which defines it.
    ValidationReport validate() const;
};

struct ConfigError {
    struct ReadError {
        std::string message;
    };
    struct ParseError {
        std::string message;
    };
    struct ValidationErrors {
        std::vector<ValidationError> errors;
        std::vector<ValidationWarning> warnings;
    };
    std::variant<ReadError, ParseError, ValidationErrors> value;

    std::string display() const;
    std::string debug() const;
};

struct ConfigSaveError {
    struct SerializeError {
        std::string message;
    };
    struct WriteError {
        std::string message;
    };
    std::variant<SerializeError, WriteError> value;

    std::string display() const;
    std::string debug() const;
};

// The --config value unchanged, else <per-user configuration folder>/vyn-agent/config.toml.
std::filesystem::path resolve_config_path(const std::optional<std::string>& explicit_path);

// Parses the file text into a record (no validation); the error is the TOML reader's message.
Result<AgentConfig, std::string> parse_config_toml(const std::string& text);

}  // namespace vyn
