/*
 * Sends one GET to the health path and maps the outcome to success or an error text, with separate
 * messages for a failed send and for an unexpected status.
 */
#include "dashboard/reachability.hpp"

#include "common/http.hpp"

namespace vyn::dashboard {

Result<void, std::string> check_dashboard_reachable(const std::string& dashboard_url, std::chrono::milliseconds limit) {
    std::string base = dashboard_url;
    while (!base.empty() && base.back() == '/') base.pop_back();

    http::Request request;
    request.method = "GET";
    request.url = base + "/api/health";
    request.timeout = limit;
    // Only the status is looked at.
    request.reply_body = http::BodyPolicy::discard();
    auto response = http::send(request);
    if (!response) return Err("Failed to connect to dashboard: " + response.error().message);
    long status = response->status;
    // Redirect statuses count as an answer: 302 succeeds, 404 and 500 fail.
    if (status >= 200 && status <= 399) return ok();
    return Err("Dashboard returned unexpected status: " + http::status_text(status));
}

}  // namespace vyn::dashboard
