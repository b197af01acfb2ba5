// The dashboard's replies: the Content-Type before the first NUL (none: JSON), the body after it. The
// body goes through the envelope reader and the job definitions' reader as a job poll reads them, and
// as a single definition; the text decoding that error messages quote runs on it too.
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "dashboard/agent_http.hpp"
#include "dashboard/client.hpp"
#include "dashboard/job_config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = vyn::fuzz::as_text(data, size);
    const size_t nul = text.find('\0');
    vyn::http::Response response;
    response.status = 200;
    response.content_type = nul == std::string_view::npos ? "application/json" : std::string(text.substr(0, nul));
    response.body = nul == std::string_view::npos ? std::string(text) : std::string(text.substr(nul + 1));
    (void)vyn::dashboard::body_text(response);

    if (auto reply = vyn::dashboard::DashboardResponse::parse(response.body)) {
        (void)reply->success();
        (void)reply->error();
        if (const auto* jobs = reply->data({"jobs"})) (void)vyn::dashboard::parse_job_configs(*jobs);
        (void)reply->data({"transfers"});
    }
    if (auto value = vyn::parse_json(response.body)) {
        (void)vyn::dashboard::parse_job_config(*value);
    }
    return 0;
}
