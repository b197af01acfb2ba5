// Dashboard API operations over common/http: request pattern, envelope rules, resends.
#include "dashboard/client.hpp"

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/curl_loader.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"

namespace vyn::dashboard {
namespace {

using json = nlohmann::json;

// Carries out the dashboard's job, job-run and transfer operations as HTTP calls. Each operation
// checks registration, builds a URL, sends through retry_with_backoff and judges the status
// itself; those that need the reply's content pass it to read_envelope and pick values out of its
// `data` object. Transport failures are retried there, while HTTP statuses are not. The client is
// built through create, which prepares the TLS setup when client certificates are in use.
constexpr const char* kTarget = "vyn_agent::dashboard::client";
// Counts the first send too: at most two resends, after waits of 1s and 2s.
constexpr int kMaxSends = 3;
constexpr std::chrono::milliseconds kFirstWait{1000};

// Whole seconds are shortened: 2000 gives "2s", 1500 gives "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

std::string dump(const json& body) {
    // Invalid UTF-8 in a string is replaced by U+FFFD; the default handler would throw from dump
    // instead.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_success_status(long status) {
    return status >= 200 && status <= 299;
}

// Steps common to the operations that read a reply: a status outside 2xx fails with the
// lead-in, the body must be JSON, and `success` must be the boolean true.
Result<DashboardResponse, std::string> read_envelope(const http::Response& response, std::string_view lead_in) {
    // The status is judged before the body, so a 500 whose body broke off is reported as a 500 and
    // not as a parse failure.
    if (!is_success_status(response.status)) {
        return Err(fmt::format("{}: {}", lead_in, http::status_text(response.status)));
    }
    // The status arrived but the rest of the reply stalled or broke off: there is no body to read.
    if (response.body_error) return Err(fmt::format("Failed to parse response: {}", *response.body_error));
    auto reply = DashboardResponse::parse(response.body);
    if (!reply) return reply;
    // A 2xx alone is not enough: a reply with `success` missing, false or the string "true" fails
    // here with the reply's own error text.
    if (!reply->success()) return Err(fmt::format("{}: {}", lead_in, reply->error()));
    return reply;
}

// `data`.<object>.`id`, which must be a JSON string.
Result<std::string, std::string> read_id(const DashboardResponse& reply, const char* object) {
    const json* id = reply.data({object, "id"});
    // The check covers both a missing path and an id of another type, such as a number, which
    // get<std::string> would throw on.
    if (!id || !id->is_string()) return Err(fmt::format("Missing {}.id in response", object));
    return Ok(id->get<std::string>());
}

}  // namespace

// Percent-encodes an id so that it stays one segment of the URL path: "a/b" becomes "a%2Fb". The
// dot is encoded as well, so ".." becomes "%2E%2E" and cannot be read as a step up. Bytes above
// 0x7F are encoded one by one.
std::string path_segment(std::string_view id) {
    std::string out;
    out.reserve(id.size());
    for (unsigned char c : id) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

json CreateJobRequest::to_json() const {
    // nlohmann objects keep their keys in ascending byte order, as the dashboard expects.
    return json{{"destination", destination},
                {"enabled", enabled},
                {"encryptionEnabled", encryption_enabled},
                {"maxBandwidthMbps", max_bandwidth_mbps},
                {"maxRetries", max_retries},
                {"name", name},
                {"protocol", protocol},
                {"retryBackoffMs", retry_backoff_ms},
                {"schedule", schedule},
                {"source", source}};
}

json JobRunUpdate::to_json() const {
    // Starts as an object and leaves out absent optionals altogether, so the dashboard gets no
    // null for them; `status` is sent in every update.
    json body = json::object();
    if (bytes_transferred) body["bytesTransferred"] = *bytes_transferred;
    if (error_message) body["errorMessage"] = *error_message;
    body["status"] = status;
    return body;
}

// Accepts any valid JSON, also an array or a number. Such a reply then fails in success(), and
// error() answers "Unknown error".
Result<DashboardResponse, std::string> DashboardResponse::parse(const std::string& body) {
    auto parsed = parse_json(body);
    if (!parsed) return Err(fmt::format("Failed to parse response: {}", parsed.error().what));
    DashboardResponse r;
    r.value_ = std::move(*parsed);
    return Ok(std::move(r));
}

bool DashboardResponse::success() const {
    if (!value_.is_object()) return false;
    auto it = value_.find("success");
    return it != value_.end() && it->is_boolean() && it->get<bool>();
}

std::string DashboardResponse::error() const {
    if (value_.is_object()) {
        auto it = value_.find("error");
        if (it != value_.end() && it->is_string()) return it->get<std::string>();
    }
    return "Unknown error";
}

// Walks from the top-level `data` down the given keys: {"job", "id"} reads data.job.id. The result
// points into this response and must not outlive it. A JSON null at the end of the path is
// returned as a value, so callers still check the type.
const json* DashboardResponse::data(std::initializer_list<const char*> keys) const {
    const json* at = &value_;
    auto step = [&](const char* key) {
        // Once a step fails, `at` stays null and the remaining steps fall through here.
        if (!at || !at->is_object()) return at = nullptr;
        auto it = at->find(key);
        return at = it == at->end() ? nullptr : &*it;
    };
    step("data");
    for (const char* key : keys) step(key);
    return at;
}

DashboardClient::DashboardClient(DashboardConfig config, ClientOptions options, SslCtxSetup ssl_ctx_setup)
    : config_(std::move(config)), options_(std::move(options)), ssl_ctx_setup_(std::move(ssl_ctx_setup)) {}

Result<DashboardClient, std::string> DashboardClient::create(DashboardConfig config, ClientOptions options) {
    // Runs before anything else here touches libcurl or builds the TLS setup.
    http::global_init();
    // Filled in before the options are used, since the certificate and pin lookup below takes its
    // folder from here.
    if (!options.config_root) options.config_root = user_config_dir;
    // The HTTP client is libcurl: without it there is no client to build.
    if (!config.use_mtls) {
        if (auto missing = curl::load_error()) return Err(fmt::format("Failed to build HTTP client: {}", *missing));
        log::info(kTarget, "Creating HTTP client without mTLS");
        // The null setup means that requests carry no TLS hook of their own.
        return Ok(DashboardClient(std::move(config), std::move(options), nullptr));
    }
    // Certificate and pin problems are reported ahead of a missing libcurl. The result is kept in
    // the client and handed to each request.
    auto tls = build_client_certificate_tls(config.base_url, config.enable_pinning, options.config_root);
    if (!tls) return Err(tls.error());
    if (auto missing = curl::load_error()) {
        return Err(fmt::format("Failed to build HTTP client with mTLS: {}", *missing));
    }
    return Ok(DashboardClient(std::move(config), std::move(options), std::move(*tls)));
}

// Callable on an rvalue only, so it chains onto a freshly created client and moves it onward
// instead of copying.
DashboardClient DashboardClient::with_agent_id(std::string agent_id) && {
    agent_id_ = std::move(agent_id);
    return std::move(*this);
}

bool DashboardClient::is_registered() const {
    // An empty key counts as no key, the same as an absent one.
    return config_.api_key && !config_.api_key->empty();
}

bool DashboardClient::wait(std::chrono::milliseconds delay) const {
    return options_.clock->sleep_for(delay, options_.stop);
}

// Sends a call up to three times. If no send gets a status, the course is send, 1s, send, 2s,
// send, and the last error is returned.
Result<http::Response, http::Error> DashboardClient::retry_with_backoff(const Call& call) const {
    auto delay = kFirstWait;
    for (int send = 1;; ++send) {
        // The request is built anew in each round, so nothing from a failed send carries over. The
        // body is dumped from the call's JSON, which stays untouched.
        http::Request request;
        request.method = call.method;
        request.url = call.url;
        // The operations test is_registered before they get here, so the empty default is not what
        // they send.
        request.headers.emplace_back("X-API-Key", config_.api_key.value_or(""));
        if (call.body) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = dump(*call.body);
        }
        request.reply_body = call.reply_body;
        request.timeout = options_.request_limit;
        request.stop = options_.stop;
        // Both job-run operations pass kAfterStop here and the others pass none. It does not bring
        // back resends: the stop check below still ends the loop after one send.
        request.after_stop = call.after_stop;
        request.ssl_ctx_setup = ssl_ctx_setup_;
        auto sent = http::send(request);
        // Statuses are the operation's to judge, also when the body after them stalled or broke off;
        // only a send that got no status is repeated, and none after a stop request.
        if (sent || sent.error().got_response || sent.error().aborted || send == kMaxSends ||
            options_.stop.stop_requested()) {
            // The caller gets either a response of whatever status or the error of the last send.
            return sent;
        }
        log::warn(kTarget, "Request failed (attempt {}/{}), retrying in {}: {}", send, kMaxSends, duration_text(delay),
                  sent.error().message);
        // When the wait reports false, the loop gives up and returns the failure at hand.
        if (!wait(delay)) return sent;
        delay *= 2;
    }
}

Result<std::vector<JobConfig>, std::string> DashboardClient::poll_job_configs() const {
    // An unregistered or disabled client answers with an empty list, so a caller cannot tell this
    // from a poll that found no jobs. A missing agent id is an error, because the URL needs it.
    if (!is_registered() || !config_.client_enabled) return Ok(std::vector<JobConfig>{});
    if (!agent_id_) return Err(std::string("Agent not registered"));
    std::string url = config_.base_url + "/api/jobs/agent/" + path_segment(*agent_id_);
    log::debug(kTarget, "Polling for config updates from {}", url);
    auto sent = retry_with_backoff({"GET", url, std::nullopt, http::BodyPolicy::read(), std::nullopt});
    if (!sent) return Err(fmt::format("Config poll failed after retries: {}", sent.error().message));
    // Tested before read_envelope, which would report a 401 with its general status text.
    if (sent->status == 401) return Err(std::string("Unauthorized - invalid API key"));
    auto reply = read_envelope(*sent, "Config poll failed");
    if (!reply) return Err(reply.error());
    // `jobs` points into `reply`, so it is parsed while the reply is alive. A reply without the
    // list counts as having no jobs.
    const json* jobs = reply->data({"jobs"});
    return Ok(jobs ? parse_job_configs(*jobs) : std::vector<JobConfig>{});
}

Result<std::string, std::string> DashboardClient::create_job(const CreateJobRequest& job) const {
    // Unlike polling this is an error, as there is no id that could be returned.
    if (!is_registered() || !config_.client_enabled) return Err(std::string("Dashboard not registered"));
    std::string url = config_.base_url + "/api/agents/jobs";
    json body = job.to_json();
    log::debug(kTarget, "Creating job '{}' on dashboard", job.name);
    auto sent = retry_with_backoff({"POST", url, std::move(body), http::BodyPolicy::read(), std::nullopt});
    if (!sent) return Err(fmt::format("Failed to create job: {}", sent.error().message));
    auto reply = read_envelope(*sent, "Failed to create job");
    if (!reply) return Err(reply.error());
    auto id = read_id(*reply, "job");
    if (id) log::debug(kTarget, "Job created on dashboard: {}", *id);
    return id;
}

Result<std::string, std::string> DashboardClient::create_job_run(const std::string& job_id) const {
    if (!is_registered() || !config_.client_enabled) return Err(std::string("Dashboard not registered"));
    std::string url = config_.base_url + "/api/jobs/" + path_segment(job_id) + "/runs";
    log::debug(kTarget, "Creating job run for job: {}", job_id);
    // Creating a run sends no body; the job is named by the URL alone. A status of any kind ends
    // the attempt, so an answered request is not sent again.
    auto sent = retry_with_backoff({"POST", url, std::nullopt, http::BodyPolicy::read(), kAfterStop});
    if (!sent) return Err(fmt::format("Failed to create job run: {}", sent.error().message));
    auto reply = read_envelope(*sent, "Failed to create job run");
    if (!reply) return Err(reply.error());
    auto id = read_id(*reply, "run");
    if (id) log::debug(kTarget, "Job run created: {}", *id);
    return id;
}

Result<void, std::string> DashboardClient::update_job_run(const std::string& job_id, const std::string& run_id,
                                                          const JobRunUpdate& update) const {
    // Without a registration there is no dashboard to inform, so the update is dropped and
    // reported as success, unlike create_job_run, which fails.
    if (!is_registered() || !config_.client_enabled) return ok();
    std::string url = config_.base_url + "/api/jobs/" + path_segment(job_id) + "/runs/" + path_segment(run_id);
    log::debug(kTarget, "Updating job run {}: {}", run_id, update.status);
    // Any 2xx is success and the body is never read, so none of it is kept.
    auto sent = retry_with_backoff({"PATCH", url, update.to_json(), http::BodyPolicy::discard(), kAfterStop});
    if (!sent) return Err(fmt::format("Failed to update job run: {}", sent.error().message));
    if (!is_success_status(sent->status)) {
        auto status = http::status_text(sent->status);
        log::warn(kTarget, "Failed to update job run {}: {}", run_id, status);
        return Err(fmt::format("Failed to update job run: {}", status));
    }
    log::debug(kTarget, "Job run updated: {}", run_id);
    return ok();
}

// Failures split in two: a request that got no usable response or a bad envelope returns an error,
// while a status outside 2xx is logged and gives an empty list. The agent is the one passed in,
// not the client's own agent_id_.
Result<std::vector<json>, std::string> DashboardClient::list_agent_transfers(const std::string& agent_id,
                                                                             std::optional<uint64_t> limit) const {
    if (!is_registered() || !config_.client_enabled) return Ok(std::vector<json>{});
    std::string url = config_.base_url + "/api/agents/" + path_segment(agent_id) + "/transfers";
    // Without a limit the parameter is left out and the dashboard decides; 50 gives "?limit=50".
    if (limit) url += fmt::format("?limit={}", *limit);
    log::debug(kTarget, "Fetching transfers from dashboard: {}", url);
    auto sent = retry_with_backoff({"GET", url, std::nullopt, http::BodyPolicy::read(), std::nullopt});
    if (!sent) return Err(fmt::format("Failed to list transfers: {}", sent.error().message));
    if (sent->status == 401) {
        log::warn(kTarget, "Unauthorized to list transfers - invalid API key");
        return Ok(std::vector<json>{});
    }
    if (!is_success_status(sent->status)) {
        log::warn(kTarget, "Failed to list transfers: {}", http::status_text(sent->status));
        return Ok(std::vector<json>{});
    }
    auto reply = read_envelope(*sent, "Failed to list transfers");
    if (!reply) return Err(reply.error());
    const json* transfers = reply->data({"transfers"});
    // The type is checked because begin and end also work on other JSON values: an object would
    // yield its members' values as if they were transfers.
    if (!transfers || !transfers->is_array()) return Ok(std::vector<json>{});
    // The elements are copied, since `reply` and what `transfers` points to are gone after the
    // return.
    return Ok(std::vector<json>(transfers->begin(), transfers->end()));
}

}  // namespace vyn::dashboard
