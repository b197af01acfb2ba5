// Asks a dashboard's health endpoint whether it answers.
#pragma once

#include <chrono>
#include <string>

#include "common/result.hpp"

namespace vyn::dashboard {

// GET <url without trailing slashes>/api/health; success for a final status of 200-399.
Result<void, std::string> check_dashboard_reachable(const std::string& dashboard_url,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vyn::dashboard
