// A job definition as the dashboard sends it in the job poll's reply (camelCase JSON), read
// strictly by JSON type; definitions that do not read are dropped from the list.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vyn::dashboard {

// Holds a password: never log a whole definition.
struct JobConfig {
    std::string id;
    std::string name;
    std::string schedule;
    std::string source;
    std::string destination;
    std::string protocol;
    bool enabled = false;
    bool one_shot = false;
    std::optional<std::string> host;
    std::optional<uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> private_key_path;
    std::optional<std::string> compress;
    bool operator==(const JobConfig&) const = default;
};

// An object with the camelCase keys, or an array of the values in field order (7 to 14 of them).
Result<JobConfig, std::string> parse_job_config(const nlohmann::json& value);

// The `jobs` value of a poll reply: anything but an array gives an empty list; elements that
// fail to read are left out silently, the others keep their order.
std::vector<JobConfig> parse_job_configs(const nlohmann::json& jobs);

}  // namespace vyn::dashboard
