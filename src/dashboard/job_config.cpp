// Reading dashboard job definitions field by field, by exact JSON type.
#include "dashboard/job_config.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace vyn::dashboard {
namespace {

using json = nlohmann::json;

// The order is a contract: read_field receives static_cast<Field>(i), where i is either an index
// into kKeys or a position in the array form. "port" is key 9 and Port is enumerator 9; moving one
// without the other would store values in the wrong field.
enum class Field {
    Id,
    Name,
    Schedule,
    Source,
    Destination,
    Protocol,
    Enabled,
    OneShot,
    Host,
    Port,
    Username,
    Password,
    PrivateKeyPath,
    Compress,
};

constexpr std::array<std::string_view, 14> kKeys{
    "id",      "name", "schedule", "source",   "destination", "protocol",       "enabled",
    "oneShot", "host", "port",     "username", "password",    "privateKeyPath", "compress",
};
// Counts the leading keys that must be present, "id" to "enabled". A new required field has to sit
// within this prefix, which also shifts the positions the array form expects.
constexpr size_t kRequired = 7;

std::optional<std::string> required_text(const json& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

// Sets one field from its value; false when the value has the wrong type.
bool read_field(JobConfig& job, Field field, const json& v) {
    auto text = [&](std::string& out) {
        auto s = required_text(v);
        if (!s) return false;
        out = std::move(*s);
        return true;
    };
    // An explicit null clears the field and succeeds, so it reads the same as an absent key. The
    // required fields go through text or flag, where null is a type error.
    auto optional_text = [&](std::optional<std::string>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        auto s = required_text(v);
        if (!s) return false;
        out = std::move(*s);
        return true;
    };
    auto flag = [&](bool& out) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    };
    switch (field) {
        case Field::Id: return text(job.id);
        case Field::Name: return text(job.name);
        case Field::Schedule: return text(job.schedule);
        case Field::Source: return text(job.source);
        case Field::Destination: return text(job.destination);
        case Field::Protocol: return text(job.protocol);
        case Field::Enabled: return flag(job.enabled);
        case Field::OneShot: return flag(job.one_shot);
        case Field::Host: return optional_text(job.host);
        case Field::Username: return optional_text(job.username);
        case Field::Password: return optional_text(job.password);
        case Field::PrivateKeyPath: return optional_text(job.private_key_path);
        case Field::Compress: return optional_text(job.compress);
        case Field::Port:
            if (v.is_null()) {
                job.port.reset();
                return true;
            }
            // The range is tested in the number's own signedness before any cast, so an unsigned
            // value too large for int64_t is refused rather than wrapped. 0 and 65535 pass; 65536
            // and -1 fail.
            if (v.is_number_unsigned() || v.is_number_integer()) {
                bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() <= 65535
                                                       : v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535;
                if (!in_range) return false;
                job.port = static_cast<uint16_t>(v.get<int64_t>());
                return true;
            }
            // A negative integer, a fraction, an exponent form or a string is no port.
            return false;
    }
    return false;
}

}  // namespace

Result<JobConfig, std::string> parse_job_config(const json& value) {
    JobConfig job;
    if (value.is_object()) {
        std::array<bool, kKeys.size()> seen{};
        for (size_t i = 0; i < kKeys.size(); ++i) {
            // Looking up only the known keys means extra keys in the object are ignored, and an
            // absent optional key keeps the default from JobConfig.
            auto it = value.find(std::string(kKeys[i]));
            if (it == value.end()) continue;
            // The error names the key and leaves out the value, since the definition may hold a
            // password.
            if (!read_field(job, static_cast<Field>(i), *it)) {
                return Err(fmt::format("invalid type for field `{}`", kKeys[i]));
            }
            seen[i] = true;
        }
        // Runs after all present keys were read, so a wrong type is reported ahead of a missing
        // field.
        for (size_t i = 0; i < kRequired; ++i) {
            if (!seen[i]) return Err(fmt::format("missing field `{}`", kKeys[i]));
        }
        return Ok(std::move(job));
    }
    if (value.is_array()) {
        // The upper bound also keeps the cast to Field within the enumerators. Seven elements fill
        // id to enabled and leave the rest at their defaults; an eighth sets one_shot.
        if (value.size() < kRequired || value.size() > kKeys.size()) {
            return Err(fmt::format("invalid length {}, expected 7 to 14 elements", value.size()));
        }
        for (size_t i = 0; i < value.size(); ++i) {
            if (!read_field(job, static_cast<Field>(i), value[i])) {
                return Err(fmt::format("invalid type for element {}", i));
            }
        }
        return Ok(std::move(job));
    }
    return Err(std::string("invalid type: expected struct JobConfig"));
}

std::vector<JobConfig> parse_job_configs(const json& jobs) {
    std::vector<JobConfig> out;
    if (!jobs.is_array()) return out;
    for (const auto& item : jobs) {
        // The error text is dropped here, so a caller can notice a rejected definition only by the
        // shorter list.
        auto job = parse_job_config(item);
        if (job) out.push_back(std::move(*job));
    }
    return out;
}

}  // namespace vyn::dashboard
