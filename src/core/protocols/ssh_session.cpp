// SSH connection set-up for the SFTP handler: TCP connect with a time limit, handshake, host-key check
// against known_hosts files, authentication and the SFTP channel.
#include "core/protocols/ssh_session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/base64.hpp"
#include "common/file_text.hpp"
#include "common/paths.hpp"
#include "core/protocols/known_hosts.hpp"
#include "core/protocols/ssh_key_file.hpp"

namespace vyn {
namespace {

// Ciphers in OpenSSH's order of preference: AES-128 rather than libssh2's first choice AES-256, which costs
// more rounds per block on the transfer's hot path.
constexpr std::string_view kCipherPreference[] = {"aes128-ctr", "aes192-ctr", "aes256-ctr"};

// Starts with "; " because it is appended to a finished failure text. connect_ssh_session adds it
// only when the server refused the key and the key file holds an RSA key.
constexpr std::string_view kRsaSignatureNote =
    "; note: this build's SSH library (libssh2 1.10) signs RSA keys with SHA-1 only, which OpenSSH 8.8 and later "
    "refuse: if the key is authorized, use an ed25519 or ECDSA key";
// Appended to the handshake failure text only when libssh2 reports LIBSSH2_ERROR_KEX_FAILURE;
// other handshake failures go out without it.
constexpr std::string_view kKeyExchangeHint =
    "; the server may offer only host-key types this build's SSH library (libssh2 1.10) lacks, such as RSA with "
    "SHA-2";

// Puts the preferred names first, each once, followed by every other name libssh2 supports, so nothing is
// lost. Only supported names are passed: libssh2's own filtering of unknown names copies overlapping memory.
void prefer(LIBSSH2_SESSION* session, int method, const std::vector<std::string_view>& preferred) {
    const char** supported = nullptr;
    const int count = libssh2_session_supported_algs(session, method, &supported);
    // With no list of supported names to check against, nothing is set and libssh2 keeps its own
    // order.
    if (count <= 0 || !supported) return;
    // If libssh2 supports a, b, c and the preferred names are c, x, a, the list becomes "c,a,b": x
    // is left out as unsupported, and add() skips c and a when the second loop meets them again.
    std::vector<std::string_view> order;
    auto add = [&order](std::string_view name) {
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    };
    for (std::string_view name : preferred) {
        if (std::find(supported, supported + count, name) != supported + count) add(name);
    }
    for (int i = 0; i < count; ++i) add(supported[i]);
    std::string list;
    for (std::string_view name : order) {
        if (!list.empty()) list += ',';
        list += name;
    }
    // Freed only after `list` holds its own copy of the names, since `order` has views of strings
    // reached through `supported`.
    libssh2_free(session, supported);
    if (!list.empty()) libssh2_session_method_pref(session, method, list.c_str());
}

std::string failed(const char* lead_in, const std::string& cause) {
    return fmt::format("{}: {}", lead_in, cause);
}

// Formats the session's last error. For an SFTP protocol error the session code says only that
// SFTP failed, so the status is taken from the SFTP channel instead; without a channel the text
// falls back to the session form.
std::string session_error_text(LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp) {
    char* msg = nullptr;
    int len = 0;
    const int code = libssh2_session_last_error(session, &msg, &len, 0);
    // The last argument of the call above is 0, so `msg` points into memory the session owns; the
    // text is copied here before another libssh2 call can replace it.
    const std::string message = msg ? std::string(msg, static_cast<std::size_t>(len)) : std::string();
    if (code == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) {
        return fmt::format("[SFTP({})] {}", libssh2_sftp_last_error(sftp), message);
    }
    std::string text = fmt::format("[Session({})] {}", code, message);
    if (code == LIBSSH2_ERROR_TIMEOUT) text = with_timed_out(text);
    return text;
}

std::optional<std::filesystem::path> home_dir() {
    // An unset, empty or relative HOME is ignored and the password database is asked instead, so
    // that a known_hosts path never depends on the working directory through HOME.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r can return 0 and still leave `found` null when the user has no entry, so both are
    // checked. pw_dir points into `buf`, so the path is built before `buf` goes out of scope.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// Opens a TCP connection to the first address that answers within the limit. A stop request cuts the
// connection under way, as it cuts the session's later on.
Result<UniqueFd, std::string> tcp_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit,
                                          std::stop_token stop) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    // EAI_SYSTEM means the cause is in errno; the other codes have their own text from
    // gai_strerror.
    if (gai != 0) return Err(std::string(gai == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(gai)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);

    // Returned as it is only when the loop has no address to try; otherwise it holds the error of
    // the address tried last.
    std::string last = "no address";
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        UniqueFd socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        const int fd = socket.get();
        if (!socket) {
            last = os_error_text(errno);
            continue;
        }
        // Declared after `socket`, so it is destroyed first: the callback is gone before the
        // descriptor closes and cannot shut down a number that has been reused. If the stop was
        // requested earlier, the constructor runs the callback at once.
        const std::stop_callback cut(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // A non-blocking connect() reports EINPROGRESS and goes on in the background;
                // poll() then waits for it to end. The limit applies to each address: with 10,000
                // ms and two silent addresses the loop takes about 20,000 ms.
                pollfd p{fd, POLLOUT, 0};
                int rc;
                do {
                    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
                } while (rc < 0 && errno == EINTR);
                if (rc == 0) {
                    err = ETIMEDOUT;
                } else {
                    // Readiness means only that the attempt has ended, not that it succeeded.
                    // SO_ERROR gives the outcome: 0 when connected, otherwise the errno of the
                    // failure.
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        // Tested before `err`, because the callback's shutdown() can wake the poll with an outcome
        // that says nothing about the stop. It also keeps the loop from trying the next address
        // after a cancel.
        if (stop.stop_requested()) return Err(std::string(kTransferCancelled));
        if (err == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return Ok(std::move(socket));
        }
        last = os_error_text(err);
    }
    return Err(last);
}

// These are the names known_hosts files use: verify_host_key passes the result to check_host_key
// as the offered key's type as well as showing it to the user.
const char* key_type_name(int hostkey_type) {
    switch (hostkey_type) {
        case LIBSSH2_HOSTKEY_TYPE_RSA: return "ssh-rsa";
        case LIBSSH2_HOSTKEY_TYPE_DSS: return "ssh-dss";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return "ecdsa-sha2-nistp256";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return "ecdsa-sha2-nistp384";
        case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ecdsa-sha2-nistp521";
        case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ssh-ed25519";
        default: return "unknown";
    }
}

// "SHA256:<base64 without padding>", as ssh-keygen -l prints it.
std::string sha256_fingerprint(LIBSSH2_SESSION* session) {
    const char* hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA256);
    if (!hash) return "SHA256:?";
    // The hash is 32 raw bytes that may include zero bytes, so the length is given rather than
    // found. It encodes to 44 characters, the last of them "=", which leaves 43 after the padding
    // is removed.
    std::string b64 = base64_encode(std::string_view(hash, 32));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

// libssh2 expects a failed call to return minus errno, and -EAGAIN when it would block. The errno of a
// real failure is kept in `failed_errno`, so the failure text can name it.
template <typename Call>
ssize_t socket_call(std::atomic<int>& failed_errno, Call call) {
    ssize_t n;
    do {
        n = call();
    } while (n < 0 && errno == EINTR);
    // Zero is passed on as well: for recv it means the peer closed its end, which the receive
    // callback checks for.
    if (n >= 0) return n;
    const int err = errno;
    // Having to wait is no failure, so it leaves `failed_errno` alone; otherwise last_error()
    // would blame a later, unrelated error on it.
    if (err == EAGAIN || err == EWOULDBLOCK) return -EAGAIN;
    failed_errno = err;
    return -err;
}

// Only the Known verdict succeeds. Revoked and Changed name the entry that decided them, so
// check_host_key must set `place` for both. Unknown leaves the switch, and the code below builds a
// refusal with whatever hints the check gathered.
Result<void, std::string> verify_host_key(LIBSSH2_SESSION* session, const SftpConfig& config,
                                          const std::vector<KnownHostsFile>& files) {
    std::size_t key_len = 0;
    int key_type = 0;
    const char* key = libssh2_session_hostkey(session, &key_len, &key_type);
    if (!key) return Err(std::string("Host key verification failed: the server sent no host key"));
    const std::string host_spec = known_host_name(config.host, config.port);
    const std::string offered = fmt::format("{} key {}", key_type_name(key_type), sha256_fingerprint(session));

    const auto check =
        check_host_key(files, config.host, config.port, key_type_name(key_type), std::string_view(key, key_len));
    switch (check.verdict) {
        case HostKeyVerdict::Known: return ok();
        case HostKeyVerdict::Revoked:
            return Err(
                fmt::format("Host key verification failed: the server {} offered {}, which {} line {} marks "
                            "@revoked",
                            host_spec, offered, check.place->file.string(), check.place->line));
        case HostKeyVerdict::Changed:
            return Err(fmt::format(
                "Host key verification failed: the host key of {} has changed; the server offered {}, which does "
                "not match the entry in {}:{}. If the new key is expected, replace that entry",
                host_spec, offered, check.place->file.string(), check.place->line));
        case HostKeyVerdict::Unknown: break;
    }
    // The first file in the list is the one suggested for the new entry; with the default list
    // that is the agent's own known_hosts.
    const std::string add_to = files.empty() ? std::string("a known_hosts file") : files.front().path.string();
    std::string text = fmt::format(
        "Host key verification failed: {} is not a known host; the server offered {}. If that is the server's key, "
        "add it to {}",
        host_spec, offered, add_to);
    // For an unknown host, `place` is only a hint: an entry for the bare host name does not vouch
    // for the server on this port.
    if (check.place) {
        text += fmt::format(" ({} line {} holds a different key for the bare host {}, which is not this port's entry)",
                            check.place->file.string(), check.place->line, config.host);
    }
    if (check.rsa_entry) {
        // The server showed another key: libssh2 asks for RSA host keys with SHA-1 only, which OpenSSH 8.8
        // and later no longer sign with.
        text += fmt::format(
            "; {} line {} records an RSA key for this host, which this build's SSH library (libssh2 1.10) can "
            "check only with SHA-1: add the server's ed25519 or ECDSA key",
            check.rsa_entry->file.string(), check.rsa_entry->line);
    }
    if (check.port_22_entry) {
        text += fmt::format(
            "; {} line {} holds this key under [{}]:22, a name OpenSSH does not read for port 22: record it under {}",
            check.port_22_entry->file.string(), check.port_22_entry->line, config.host, config.host);
    }
    return Err(std::move(text));
}

// A known_hosts file that OpenSSH would read and the agent does not (a FIFO, a device) leaves no verdict.
std::optional<std::string> unread_content_refusal(const std::vector<KnownHostsFile>& files) {
    for (const auto& file : files) {
        // A file that merely failed to read is passed over here and named later by
        // unreadable_files_note; only one flagged `unread_content` ends the connection attempt,
        // and the first such file is the one reported.
        if (!file.unread_content) continue;
        return fmt::format(
            "Host key verification failed: {} could not be read: {}; known_hosts files are read only when they are "
            "regular files",
            file.path.string(), file.read_error.value_or(""));
    }
    return std::nullopt;
}

// Files that could not be read count as holding nothing, as OpenSSH counts them; a refusal names them.
std::string unreadable_files_note(const std::vector<KnownHostsFile>& files) {
    std::string note;
    for (const auto& file : files) {
        if (file.read_error) note += fmt::format("; {} could not be read: {}", file.path.string(), *file.read_error);
    }
    return note;
}

}  // namespace

// Without a home directory the list holds the agent's file alone, so it is never empty.
std::vector<std::filesystem::path> default_known_hosts_files() {
    std::vector<std::filesystem::path> files{agent_config_dir() / "known_hosts"};
    if (auto home = home_dir()) files.push_back(*home / ".ssh" / "known_hosts");
    return files;
}

SshConnection::~SshConnection() {
    // Goes first because destroying a stop_callback waits for a callback running on another
    // thread. After that no stop request can shut down this descriptor number once `fd_` has
    // closed it.
    on_stop_.reset();
    // After a failure the server may be dead or stalled: cut the socket so the clean-up waits for nothing.
    if (!finished_) cut();
    // The channel belongs to the session, so it is shut down before the session is freed. `fd_`
    // closes after this body, since both calls may still use the socket.
    if (sftp_) libssh2_sftp_shutdown(sftp_);
    if (session_) {
        if (finished_) libssh2_session_disconnect(session_, "Normal Shutdown");
        libssh2_session_free(session_);
    }
}

// A cancel is checked first, because the cut itself leaves a socket error that would otherwise be
// reported. A recorded errno comes before a clean close by the peer, so at most one of the two
// notes is added.
std::string SshConnection::last_error() const {
    if (cancelled()) return std::string(kTransferCancelled);
    std::string text = session_error_text(session_, sftp_);
    if (const int err = socket_errno_.load(); err != 0) {
        text += " (" + os_error_text(err) + ")";
    } else if (peer_closed_.load()) {
        // A server that dies may close its end cleanly: no OS error, but the connection is gone all the same.
        text += " (network connection closed by the server)";
    }
    return text;
}

// Needs `session_` to exist and must run before the handshake for its traffic to be recorded. The
// lambdas capture nothing, which is what lets them become plain function pointers; they reach the
// connection through `abstract`, so the object must stay at one address for the session's life.
void SshConnection::use_recording_socket_calls() {
    // libssh2 passes each call the session's abstract pointer, which is this connection.
    ssize_t (*send_call)(int, const void*, size_t, int, void**) = [](int sock, const void* buf, size_t len, int flags,
                                                                     void** abstract) {
        auto* self = static_cast<SshConnection*>(*abstract);
        return socket_call(self->socket_errno_, [&] { return ::send(sock, buf, len, flags); });
    };
    ssize_t (*recv_call)(int, void*, size_t, int, void**) = [](int sock, void* buf, size_t len, int flags,
                                                               void** abstract) {
        auto* self = static_cast<SshConnection*>(*abstract);
        const ssize_t n = socket_call(self->socket_errno_, [&] { return ::recv(sock, buf, len, flags); });
        // A recv of zero bytes also returns 0 on an open connection, so the close is recorded only
        // when data was asked for.
        if (n == 0 && len > 0) self->peer_closed_ = true;
        return n;
    };
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(send_call));
    libssh2_session_callback_set(session_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(recv_call));
}

bool SshConnection::cancelled() const {
    return stop_.stop_requested();
}

void SshConnection::cut() {
    // shutdown() ends traffic but keeps the descriptor open, so the number stays reserved until
    // `fd_` closes it. Without a socket this does nothing.
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<std::unique_ptr<SshConnection>, ProtocolError> connect_ssh_session(const SftpConfig& config,
                                                                          const SshOptions& options,
                                                                          std::stop_token stop) {
    // A stop request cuts the socket, which makes the step in progress fail with a socket error.
    auto fail = [&stop](std::string text) {
        return Err(
            ProtocolError::transfer_failed(stop.stop_requested() ? std::string(kTransferCancelled) : std::move(text)));
    };
    auto fd = tcp_connect(config.host, config.port, options.limits.connect_timeout, stop);
    if (!fd) return fail(fmt::format("Failed to connect to {}:{}: {}", config.host, config.port, fd.error()));

    std::unique_ptr<SshConnection> conn(new SshConnection());
    const int sock = fd->get();
    conn->fd_ = std::move(fd).value();
    conn->stop_ = stop;
    // The stop callback inside tcp_connect ended with that function, so this one takes over for
    // the connection's life. A stop that came in between is not lost: the constructor runs the
    // callback at once.
    conn->on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        stop, std::function<void()>([sock] { ::shutdown(sock, SHUT_RDWR); }));

    // The last argument becomes the session's abstract pointer, which the socket callbacks turn
    // back into the connection. The object is on the heap, so returning the unique_ptr does not
    // move it.
    conn->session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, conn.get());
    if (!conn->session_) return fail("Failed to create SSH session: out of memory");
    LIBSSH2_SESSION* s = conn->session_;
    conn->use_recording_socket_calls();
    libssh2_session_set_blocking(s, 1);
    // During set-up each blocking libssh2 call is held to the connect limit; once SFTP is open the
    // stall limit replaces it.
    libssh2_session_set_timeout(s, static_cast<long>(options.limits.connect_timeout.count()));
    // Read once and used for both the host-key preference and the verdict, so both rest on the
    // same contents even if a file changes during the handshake.
    const auto known_hosts = read_known_hosts_files(options.known_hosts_files);
    if (auto refused = unread_content_refusal(known_hosts)) return fail(std::move(*refused));
    // As OpenSSH, ask first for the types known_hosts records, so the server shows the key it holds.
    prefer(s, LIBSSH2_METHOD_HOSTKEY, host_key_algorithms(recorded_key_types(known_hosts, config.host, config.port)));
    const std::vector<std::string_view> ciphers(std::begin(kCipherPreference), std::end(kCipherPreference));
    prefer(s, LIBSSH2_METHOD_CRYPT_CS, ciphers);
    prefer(s, LIBSSH2_METHOD_CRYPT_SC, ciphers);

    if (libssh2_session_handshake(s, sock) != 0) {
        std::string text = failed("SSH handshake failed", conn->last_error());
        if (libssh2_session_last_errno(s) == LIBSSH2_ERROR_KEX_FAILURE) text += kKeyExchangeHint;
        return fail(std::move(text));
    }
    // Must stay between the handshake, which supplies the key, and authentication, which would
    // otherwise send credentials to an unverified server.
    if (auto verified = verify_host_key(s, config, known_hosts); !verified) {
        return fail(verified.error() + unreadable_files_note(known_hosts));
    }

    const auto user_len = static_cast<unsigned int>(config.username.size());
    // A key path wins over a password when both are set; the password then serves as the key's
    // passphrase and is not tried as a login password.
    if (config.private_key_path) {
        // libssh2 opens the key file itself, and would wait there for a FIFO's writer.
        if (auto key = read_file_bytes_code(*config.private_key_path); !key && key.error().os_error == 0) {
            // Reached only when the read failed without an operating system error. A failure that
            // has one, such as a missing file, goes on to libssh2, whose own attempt then fails
            // and is reported below.
            return fail(fmt::format("Public key authentication failed: {} could not be read: {}",
                                    *config.private_key_path, key.error().text()));
        }
        const char* passphrase = config.password ? config.password->c_str() : nullptr;
        if (libssh2_userauth_publickey_fromfile_ex(s, config.username.c_str(), user_len, nullptr,
                                                   config.private_key_path->c_str(), passphrase) != 0) {
            std::string text = failed("Public key authentication failed", conn->last_error());
            // The RSA note fits only when the server turned the key down. With other codes, such
            // as an unreadable key file or a lost connection, it would mislead.
            const int code = libssh2_session_last_errno(s);
            const bool refused =
                code == LIBSSH2_ERROR_AUTHENTICATION_FAILED || code == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED;
            if (refused && is_rsa_private_key_file(*config.private_key_path)) text += kRsaSignatureNote;
            return fail(std::move(text));
        }
    } else if (config.password) {
        if (libssh2_userauth_password_ex(s, config.username.c_str(), user_len, config.password->c_str(),
                                         static_cast<unsigned int>(config.password->size()), nullptr) != 0) {
            return fail(failed("Password authentication failed", conn->last_error()));
        }
    } else {
        return fail("No authentication method provided");
    }
    if (!libssh2_userauth_authenticated(s)) return fail("Authentication failed");

    conn->sftp_ = libssh2_sftp_init(s);
    if (!conn->sftp_) return fail(failed("Failed to initialize SFTP", conn->last_error()));
    libssh2_session_set_timeout(s, static_cast<long>(options.limits.stall_timeout.count()));
    return Ok(std::move(conn));
}

}  // namespace vyn
