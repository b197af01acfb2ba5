// One FTP control connection driven through libcurl's FTP client: the commands of one upload, the step
// each failure belongs to, and the failure texts.
//
// One easy handle keeps the control connection open across its transfers. libcurl runs the connect,
// AUTH TLS, login and TYPE steps inside each transfer, so the step that failed is read from the last
// command sent (the debug callback sees every command line).
#include "core/protocols/ftp_session.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "common/curl_handles.hpp"
#include "common/curl_loader.hpp"
#include "common/curl_multi.hpp"
#include "common/http.hpp"
#include "common/paths.hpp"

namespace vyn {
namespace {

enum class Step { Connect, Tls, Login, Type, Data, Quit };

using CurlPtr = curl::EasyPtr;
using CurlMultiPtr = curl::MultiPtr;
using CurlUrlPtr = curl::UrlPtr;
using SlistPtr = curl::SlistPtr;

// State the callbacks of one easy handle share.
struct Session {
    std::array<char, CURL_ERROR_SIZE> errbuf{};
    Step step = Step::Connect;
    // Whether the server has sent anything on the control connection (its greeting first).
    bool heard = false;

    // What the read callback hands out: first `pending` (bytes already read from disk), then, when
    // `source` is set, the rest of the source.
    UploadReader* source = nullptr;
    const unsigned char* pending = nullptr;
    std::size_t pending_len = 0;
    std::uint64_t sent = 0;
    std::optional<ProtocolError> read_error;

    // Reported while a streamed command runs: (base + bytes sent so far, total).
    const ProgressCallback* progress = nullptr;
    std::uint64_t progress_base = 0;
    std::uint64_t progress_total = 0;
};

Step step_of_command(std::string_view line) {
    const auto verb = line.substr(0, line.find_first_of(" \r\n"));
    if (verb == "AUTH" || verb == "PBSZ" || verb == "PROT") return Step::Tls;
    if (verb == "USER" || verb == "PASS" || verb == "ACCT" || verb == "PWD") return Step::Login;
    if (verb == "TYPE") return Step::Type;
    if (verb == "QUIT") return Step::Quit;
    return Step::Data;
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* s = static_cast<Session*>(user);
    if (type == CURLINFO_HEADER_OUT) s->step = step_of_command(std::string_view(data, size));
    if (type == CURLINFO_HEADER_IN) s->heard = true;
    return 0;
}

// Failures of the connection itself, which the OS error explains. Every other code carries a server's reply
// or a local fault, and an OS error there is left from another socket: a server that refuses a STOR and
// resets the data connection would otherwise read as a lost connection, and be retried.
bool is_transport_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_GOT_NOTHING: return true;
        default: return false;
    }
}

// An implicit-TLS port takes the connection and waits for the client's TLS hello, so no greeting comes.
constexpr const char* kNoGreeting =
    "; no FTP greeting arrived: if this is an implicit-TLS port (often 990), use the server's explicit-TLS port "
    "(usually 21), since implicit TLS is not supported";

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* s = static_cast<Session*>(user);
    if (s->progress && *s->progress && uploaded > 0) {
        (*s->progress)(s->progress_base + static_cast<std::uint64_t>(uploaded), s->progress_total);
    }
    return 0;
}

size_t on_read(char* buf, size_t size, size_t nitems, void* user) {
    auto* s = static_cast<Session*>(user);
    const std::size_t room = size * nitems;
    std::size_t filled = 0;
    if (s->pending_len > 0) {
        filled = std::min(room, s->pending_len);
        std::memcpy(buf, s->pending, filled);
        s->pending += filled;
        s->pending_len -= filled;
    }
    if (s->source && filled < room) {
        auto got = s->source->next(reinterpret_cast<unsigned char*>(buf) + filled, room - filled);
        if (!got) {
            s->read_error = std::move(got).error();
            return CURL_READFUNC_ABORT;
        }
        filled += *got;
    }
    s->sent += filled;
    return filled;
}

// libcurl looks at the server response time limit and the low-speed limit only when it runs: waits this short
// keep a stalled server's failure close to the limit (1 s waits made it up to a second late).
constexpr std::chrono::milliseconds kLimitCheckWait{250};

// Every byte but unreserved characters and "/" is percent-encoded, so the server receives the path exactly
// (no "." folding, no ";type=" suffix, no "%" decoding surprises).
std::string url_path(const std::string& remote) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "/";
    for (unsigned char ch : remote) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            out.push_back(kHex[ch >> 4]);
            out.push_back(kHex[ch & 0x0f]);
        }
    }
    return out;
}

}  // namespace

class FtpSession::Impl {
public:
    Impl(const FtpConfig& config, const FtpOptions& options, const std::string& remote, std::stop_token stop)
        : config_(config), options_(options), remote_(remote), stop_(std::move(stop)) {}

    // Prepares the handle; failures need no connection.
    Result<void, ProtocolError> setup() {
        http::global_init();
        if (auto missing = curl::load_error()) {
            return Err(ProtocolError::transfer_failed("Failed to create FTP client: " + *missing));
        }
        multi_.reset(curl_multi_init());
        curl_.reset(curl_easy_init());
        url_.reset(curl_url());
        if (!multi_ || !curl_ || !url_) return Err(ProtocolError::transfer_failed("Failed to create FTP client"));
        std::string host = config_.host;
        if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
        if (curl_url_set(url_.get(), CURLUPART_SCHEME, "ftp", 0) != CURLUE_OK ||
            curl_url_set(url_.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
            curl_url_set(url_.get(), CURLUPART_PORT, std::to_string(config_.port).c_str(), 0) != CURLUE_OK ||
            curl_url_set(url_.get(), CURLUPART_PATH, url_path(remote_).c_str(), 0) != CURLUE_OK) {
            return Err(ProtocolError::transfer_failed(
                fmt::format("Failed to connect to {}:{}: invalid host name", config_.host, config_.port)));
        }
        CURL* c = curl_.get();
        curl_easy_setopt(c, CURLOPT_CURLU, url_.get());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(c, CURLOPT_USERNAME, config_.username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, config_.password ? config_.password->c_str() : "");
        curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
        curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 0L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, session_.errbuf.data());
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, &session_);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &session_);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(c, CURLOPT_READDATA, &session_);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::discard);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, curl::discard);

        const auto& limits = options_.limits;
        const long stall_s = std::max<long>(1, static_cast<long>((limits.stall_timeout.count() + 999) / 1000));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
        curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall_s);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_s);

        if (config_.use_tls) {
            curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
            if (options_.trusted_ca_file) {
                curl_easy_setopt(c, CURLOPT_CAINFO, options_.trusted_ca_file->c_str());
                curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
            }
        }
        quit_.reset(curl_slist_append(nullptr, "QUIT"));
        if (!quit_) return Err(ProtocolError::transfer_failed("Failed to create FTP client"));
        return ok();
    }

    // Sends `len` bytes from `data` (then, when `stream` is set, the rest of the source) with STOR, or APPE
    // when `append` is set. With `last` set, QUIT follows on the same control connection.
    Result<void, ProtocolError> send(const unsigned char* data, std::size_t len, UploadReader* stream, bool append,
                                     bool last) {
        CURL* c = curl_.get();
        curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
        session_.pending = data;
        session_.pending_len = len;
        session_.source = stream;
        session_.sent = 0;
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_APPEND, append ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, stream ? curl_off_t{-1} : static_cast<curl_off_t>(len));
        curl_easy_setopt(c, CURLOPT_POSTQUOTE, last ? quit_.get() : nullptr);
        append_ = append;
        return perform();
    }

    // The remote file's size from SIZE on the control connection, QUIT after it with `last`. None when the
    // server answered without a size.
    Result<std::optional<std::uint64_t>, ProtocolError> remote_size(bool last) {
        CURL* c = curl_.get();
        curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c, CURLOPT_POSTQUOTE, last ? quit_.get() : nullptr);
        append_ = true;
        if (auto r = perform(); !r) return Err(std::move(r).error());
        curl_off_t length = -1;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
            return Ok(std::optional<std::uint64_t>());
        }
        return Ok(std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)));
    }

    // Streamed commands report the bytes sent so far through `progress`, counted from `base`.
    void report_to(const ProgressCallback& progress, std::uint64_t base, std::uint64_t total) {
        session_.progress = &progress;
        session_.progress_base = base;
        session_.progress_total = total;
    }

    std::uint64_t sent() const { return session_.sent; }

private:
    // Runs one transfer. The session's multi handle keeps the control connection between transfers.
    Result<void, ProtocolError> perform() {
        session_.errbuf[0] = '\0';
        const curl::Outcome outcome = curl::perform(multi_.get(), curl_.get(), stop_, kLimitCheckWait);
        if (outcome.stopped) return Err(ProtocolError::cancelled());
        if (outcome.code == CURLE_OK) return ok();
        return Err(failure(outcome.code));
    }

    ProtocolError failure(CURLcode code) const {
        if (session_.read_error) return *session_.read_error;
        std::string cause = session_.errbuf[0] != '\0' ? std::string(session_.errbuf.data()) : curl_easy_strerror(code);
        long os_errno = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_OS_ERRNO, &os_errno);
        if (code == CURLE_RECV_ERROR && cause.rfind("response reading failed", 0) == 0) {
            // libcurl's words for a control connection the server ended before its reply, with a stale errno.
            // A server that went away mid-upload is a lost connection, worth another attempt.
            cause = kControlConnectionLost;
        } else {
            if (os_errno != 0 && is_transport_failure(code)) {
                const std::string os_text = os_error_text(static_cast<int>(os_errno));
                if (session_.step == Step::Connect && code != CURLE_OPERATION_TIMEDOUT) {
                    cause = os_text;
                } else if (cause.find(os_text) == std::string::npos) {
                    cause += " (" + os_text + ")";
                }
            }
            if (code == CURLE_OPERATION_TIMEDOUT) {
                cause = with_timed_out(cause);
                if (session_.step == Step::Connect && !session_.heard && tcp_connected()) cause += kNoGreeting;
            }
        }
        switch (code) {
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ENGINE_NOTFOUND:
            case CURLE_SSL_ENGINE_SETFAILED:
            case CURLE_SSL_ENGINE_INITFAILED:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
                return ProtocolError::transfer_failed(fmt::format("Failed to create TLS connector: {}", cause));
            default: break;
        }
        switch (session_.step) {
            case Step::Connect:
                return ProtocolError::transfer_failed(
                    fmt::format("Failed to connect to {}:{}: {}", config_.host, config_.port, cause));
            case Step::Tls: return ProtocolError::transfer_failed(fmt::format("Failed to upgrade to TLS: {}", cause));
            case Step::Login: return ProtocolError::transfer_failed(fmt::format("FTP login failed: {}", cause));
            case Step::Type:
                return ProtocolError::transfer_failed(fmt::format("Failed to set binary transfer type: {}", cause));
            case Step::Quit: return ProtocolError::transfer_failed(fmt::format("Failed to disconnect: {}", cause));
            case Step::Data: break;
        }
        if (append_) {
            return ProtocolError::transfer_failed(fmt::format("Failed to append to file '{}': {}", remote_, cause));
        }
        return ProtocolError::transfer_failed(fmt::format("Failed to upload file '{}': {}", remote_, cause));
    }

    // Whether the TCP connection to the server was made (libcurl counts at least 1 µs once it is).
    bool tcp_connected() const {
        curl_off_t connect_us = 0;
        return curl_easy_getinfo(curl_.get(), CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK && connect_us > 0;
    }

    const FtpConfig& config_;
    const FtpOptions& options_;
    const std::string& remote_;
    Session session_;
    curl::StopRule stop_;
    CurlUrlPtr url_;
    // Declared before the easy handle so it is cleaned up after it: the multi handle holds the connection.
    CurlMultiPtr multi_;
    CurlPtr curl_;
    SlistPtr quit_;
    bool append_ = false;
};

FtpSession::FtpSession(const FtpConfig& config, const FtpOptions& options, const std::string& remote,
                       std::stop_token stop)
    : impl_(std::make_unique<Impl>(config, options, remote, stop)) {}

FtpSession::~FtpSession() = default;

Result<void, ProtocolError> FtpSession::setup() {
    return impl_->setup();
}

Result<void, ProtocolError> FtpSession::send(const unsigned char* data, std::size_t len, UploadReader* stream,
                                             bool append, bool last) {
    return impl_->send(data, len, stream, append, last);
}

Result<std::optional<std::uint64_t>, ProtocolError> FtpSession::remote_size(bool last) {
    return impl_->remote_size(last);
}

void FtpSession::report_to(const ProgressCallback& progress, std::uint64_t base, std::uint64_t total) {
    impl_->report_to(progress, base, total);
}

std::uint64_t FtpSession::sent() const {
    return impl_->sent();
}

}  // namespace vyn
