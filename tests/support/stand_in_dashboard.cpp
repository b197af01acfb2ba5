/*
 * Answers HTTP or HTTPS requests on a loopback port with scripted replies and keeps a record of
 * what was asked. A constructor sets up the server and Impl::start() runs it on a thread; the
 * handler records each request, asks the current script for a reply and sends it whole, cut short,
 * stalled or generated. Handlers run on the server's threads, so the records and the script are
 * shared under one mutex, while the counters and the stop flag are atomic. Destruction stops the
 * server and joins its thread before the state goes.
 */
#include "support/stand_in_dashboard.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"

namespace vyn::test {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        // Header names are compared without regard to case; of several with one name, the first
        // recorded wins.
        if (to_lower_ascii(k) == to_lower_ascii(name)) return v;
    }
    return std::nullopt;
}

struct StandInDashboard::Impl {
    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    int port = 0;
    std::thread thread;
    mutable std::mutex mu;
    std::vector<RecordedRequest> requests;
    std::function<StandInReply(const RecordedRequest&)> script;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> generated_sent{0};
    std::atomic<int> generated_ended{0};

    // Pieces of one buffer, written as they are asked for; returning false drops the connection.
    void send_generated(httplib::Response& res, std::size_t total) {
        // The length is announced up front, so a body dropped halfway reaches the client as
        // incomplete.
        res.set_content_provider(
            total, "application/octet-stream",
            [this](size_t, size_t length, httplib::DataSink& sink) {
                static const std::string kPiece(256 * 1024, ' ');
                if (stopping) return false;
                // length is what is still to be sent: a body of 600 KiB goes out as 256, 256 and
                // 88 KiB.
                const std::size_t n = std::min(kPiece.size(), length);
                if (!sink.write(kPiece.data(), n)) return false;
                // Counted after the write succeeded, so a piece the client did not take is left
                // out.
                generated_sent += n;
                return true;
            },
            [this](bool) { ++generated_ended; });
    }

    void start() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            RecordedRequest rec;
            rec.method = req.method;
            rec.target = req.target;
            rec.path = req.path;
            for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
            rec.body = req.body;
            std::function<StandInReply(const RecordedRequest&)> current;
            {
                // The request is recorded before any reply, so a client that has its answer finds
                // the request in requests(). The script is copied and called outside the lock; it
                // may therefore take its time or call requests() itself.
                std::lock_guard lock(mu);
                requests.push_back(rec);
                current = script;
            }
            StandInReply reply = current ? current(rec) : StandInReply::with(200, R"({"success":true,"data":{}})");
            res.status = reply.status;
            for (const auto& [k, v] : reply.headers) res.set_header(k, v);
            // Generated bytes come first: with them set, the reply's body and body_break are not
            // looked at.
            if (reply.generated_bytes > 0) {
                send_generated(res, reply.generated_bytes);
                return;
            }
            if (reply.body_break != StandInReply::Break::None) {
                // The headers go out before the provider runs; returning false drops the connection.
                res.set_content_provider(reply.body.size(), reply.content_type.c_str(),
                                         [this, reply](size_t offset, size_t, httplib::DataSink& sink) {
                                             // The full body size is announced but only sent_bytes
                                             // of it are written, so sent_bytes must not exceed
                                             // the body's size. With a body of 10 bytes and
                                             // sent_bytes 4, the first call writes 4 and the next,
                                             // at offset 4, breaks off.
                                             if (offset < reply.sent_bytes) {
                                                 sink.write(reply.body.data() + offset, reply.sent_bytes - offset);
                                                 return true;
                                             }
                                             if (reply.body_break == StandInReply::Break::Stall) {
                                                 // Holds the connection open for about 30 s at most
                                                 // (3000 times 10 ms), less when the client leaves or
                                                 // the server is being stopped.
                                                 for (int i = 0; i < 3000 && !stopping && sink.is_writable(); ++i) {
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                                 }
                                             }
                                             return false;
                                         });
                return;
            }
            if (!reply.body.empty()) res.set_content(reply.body, reply.content_type.c_str());
        };
        // Any path, also one whose decoded form holds a line break.
        const std::string any = R"([\s\S]*)";
        server->Get(any, handler);
        server->Post(any, handler);
        server->Put(any, handler);
        server->Patch(any, handler);
        server->Delete(any, handler);
        // Binding happens here and not on the thread, so the port is known before the server
        // starts to listen.
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("stand-in dashboard: bind failed");
        thread = std::thread([this] { server->listen_after_bind(); });
        // Waits up to about 5 s (500 times 10 ms) for the server to run, since httplib's stop()
        // acts on a running server.
        for (int i = 0; i < 500 && !server->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!server->is_running()) throw std::runtime_error("stand-in dashboard: did not start");
    }
};

StandInDashboard::StandInDashboard() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->start();
}

StandInDashboard::StandInDashboard(const Tls& tls) : impl_(std::make_unique<Impl>()) {
    impl_->tls = true;
    // When this callback returns false, httplib drops the TLS context and is_valid() below reports
    // it.
    impl_->server = std::make_unique<httplib::SSLServer>([tls](SSL_CTX& ctx) {
        if (SSL_CTX_use_certificate_chain_file(&ctx, tls.cert_chain.c_str()) != 1) return false;
        if (SSL_CTX_use_PrivateKey_file(&ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
        if (tls.client_ca) {
            if (SSL_CTX_load_verify_locations(&ctx, tls.client_ca->c_str(), nullptr) != 1) return false;
            // With a client CA given, the handshake fails for a client that shows no certificate
            // or one that CA does not vouch for.
            SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        return true;
    });
    if (!impl_->server->is_valid()) throw std::runtime_error("stand-in dashboard: TLS setup failed");
    impl_->start();
}

StandInDashboard::~StandInDashboard() {
    // Set before the join, so that a stalled or generated reply ends soon; otherwise the join
    // could wait out the whole stall.
    impl_->stopping = true;
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int StandInDashboard::port() const {
    return impl_->port;
}

std::string StandInDashboard::url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void StandInDashboard::reply(int status, std::string body) {
    // The body is kept in the script and copied into each reply, so the same answer serves any
    // number of requests.
    reply_with([status, body = std::move(body)](const RecordedRequest&) { return StandInReply::with(status, body); });
}

void StandInDashboard::reply_with(std::function<StandInReply(const RecordedRequest&)> script) {
    // The new script counts from the next request that takes the lock; a handler that already
    // copied the old one finishes with it.
    std::lock_guard lock(impl_->mu);
    impl_->script = std::move(script);
}

std::vector<RecordedRequest> StandInDashboard::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::vector<RecordedRequest> StandInDashboard::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> found;
    // Goes through the copy requests() returns, so the lock is not held while comparing. The path
    // must match exactly, without a query.
    for (auto& r : requests()) {
        if (r.path == path) found.push_back(r);
    }
    return found;
}

StandInReply registered_reply(const std::string& agent_id, const std::string& agent_key) {
    // Both values go into the JSON as they are, so they must need no escaping. "a1" and "k1" give
    // {"success":true,"data":{"agent":{"id":"a1"},"apiKey":"k1"}}.
    return StandInReply::with(
        201, R"({"success":true,"data":{"agent":{"id":")" + agent_id + R"("},"apiKey":")" + agent_key + "\"}}");
}

std::size_t StandInDashboard::generated_bytes_sent() const {
    return impl_->generated_sent;
}

int StandInDashboard::generated_bodies_ended() const {
    return impl_->generated_ended;
}

// Lets the kernel pick a free port, notes it and closes the socket. The socket never listens, so
// connecting to the port is refused as long as nothing else takes it; nothing reserves it after
// the return.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace vyn::test
