// A stand-in dashboard for tests: an HTTP (or HTTPS with a required client certificate) server
// on 127.0.0.1 with a free port, recording every request and answering from a script.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyn::test {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string path;    // decoded path
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Case-insensitive header lookup; nullopt when absent.
    std::optional<std::string> header(const std::string& name) const;
};

struct StandInReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // Break the body off after its first `sent_bytes` bytes, the headers still announcing all of it:
    // Stall keeps the connection open and silent (until the client leaves or the server stops),
    // Cut closes it.
    enum class Break { None, Stall, Cut };
    Break body_break = Break::None;
    std::size_t sent_bytes = 0;
    // In place of `body`: this many blanks, made piece by piece as they are sent (never held). Sending
    // ends early when the client goes away. The type is application/octet-stream, which the server never
    // compresses. (httplib's chunked coding copies every piece a few times: too slow for a gigabyte in a
    // sanitizer build.)
    std::size_t generated_bytes = 0;

    static StandInReply with(int status, std::string body) {
        StandInReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
};

class StandInDashboard {
public:
    // HTTPS settings: the server's certificate chain (PEM, leaf first), its key, and the CA
    // that client certificates must chain to (required when set).
    struct Tls {
        std::filesystem::path cert_chain;
        std::filesystem::path key;
        std::optional<std::filesystem::path> client_ca;
    };

    StandInDashboard();
    explicit StandInDashboard(const Tls& tls);
    ~StandInDashboard();
    StandInDashboard(const StandInDashboard&) = delete;
    StandInDashboard& operator=(const StandInDashboard&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>" (https for a TLS server).
    std::string url() const;

    // Every request gets this reply (the default is 200 with {"success":true,"data":{}}).
    void reply(int status, std::string body);
    void reply_with(std::function<StandInReply(const RecordedRequest&)> script);

    std::vector<RecordedRequest> requests() const;
    // The requests to one path, in the order they came.
    std::vector<RecordedRequest> requests_to(const std::string& path) const;

    // Bytes of generated bodies written so far, and how many such bodies have ended (sent whole or
    // broken off by the client).
    std::size_t generated_bytes_sent() const;
    int generated_bodies_ended() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The dashboard's answer to a registration: 201 with the agent's id and its key.
StandInReply registered_reply(const std::string& agent_id, const std::string& agent_key);

// A 127.0.0.1 port that nothing listens on (bound once to find it, then closed).
int closed_port();

}  // namespace vyn::test
