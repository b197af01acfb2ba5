// The one interface every file transfer goes through, its error type with the rule that decides which
// failures are retried, and the progress callback. Operations are blocking calls on the caller's thread;
// a stop request is honoured between pieces where a handler can.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "core/throttle.hpp"

namespace vyn {

// The text of a transfer, or a run, ended by a stop request.
inline constexpr std::string_view kTransferCancelled = "Transfer cancelled";

// (bytes transferred so far, total bytes). Empty means none. May be called from any thread.
using ProgressCallback = std::function<void(std::uint64_t transferred, std::uint64_t total)>;

class ProtocolError {
public:
    enum class Kind { SourceNotFound, Io, TransferFailed };

    // "Source file not found: {}" with the source path.
    static ProtocolError source_not_found(std::string path);
    // "IO error: {}" with the operating system's message for `code`.
    static ProtocolError io(std::error_code code);
    // "IO error: {}" from an errno value.
    static ProtocolError io_errno(int err);
    // "IO error: {}" with `text` in place of the OS message where that would mislead.
    static ProtocolError io_errno(int err, std::string text);
    // "Transfer failed: {}" with the failing step's message.
    static ProtocolError transfer_failed(std::string message);
    // A transfer ended by a stop request: "Transfer failed: Transfer cancelled".
    static ProtocolError cancelled();

    Kind kind() const { return kind_; }
    // The carried text: the path, the OS message or the step's message.
    const std::string& detail() const { return detail_; }
    // The OS error of an `Io` failure (empty otherwise).
    std::error_code code() const { return code_; }
    // The display text callers show and the executor's retry rule reads.
    std::string display() const;

    bool operator==(const ProtocolError& other) const = default;

private:
    ProtocolError(Kind kind, std::string detail, std::error_code code = {})
        : kind_(kind), detail_(std::move(detail)), code_(code) {}
    Kind kind_;
    std::string detail_;
    std::error_code code_;
};

// Which failures are worth another attempt. The executor retries a failed attempt (up to the job's retries)
// only when display(), lower-cased, contains one of these words; any other failure is final at once. A
// handler whose failure may pass by itself (a lost or refused connection, a time limit, a busy server) must
// say so in one of these words, with the operating system's text where it has one; a failure that would
// recur on every attempt (a refused login, a changed source) must use none of them. The words are found
// anywhere in the text, a path it quotes included.
inline constexpr std::array<std::string_view, 18> kRetryWords = {"timeout",
                                                                 "timed out",
                                                                 "connection reset",
                                                                 "connection refused",
                                                                 "network",
                                                                 "temporary",
                                                                 "unavailable",
                                                                 "503",
                                                                 "502",
                                                                 "504",
                                                                 "econnrefused",
                                                                 "econnreset",
                                                                 "etimedout",
                                                                 "eagain",
                                                                 "ewouldblock",
                                                                 "broken pipe",
                                                                 "host unreachable",
                                                                 "no route to host"};

// True when the lower-cased failure text contains one of kRetryWords.
bool is_retryable_error(std::string_view error);

// What a protocol lets the executor do beyond moving a whole file. Each handler declares its own as kTraits;
// the factory answers for a protocol's name (protocol_traits).
struct ProtocolTraits {
    // transfer_with_resume continues an upload of a local regular file from a byte the server already holds.
    // Without it every attempt moves the whole file again.
    bool resumes_uploads = false;
};

class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;

    // Moves the whole file from `source` to `destination`. `throttle` may be null.
    virtual Result<void, ProtocolError> transfer(const std::string& source, const std::string& destination,
                                                 ProgressCallback progress, Throttle* throttle,
                                                 std::stop_token stop) = 0;

    // Continues an upload from byte `offset` of the source. By default the offset is ignored and the
    // whole file is transferred again.
    virtual Result<void, ProtocolError> transfer_with_resume(const std::string& source, const std::string& destination,
                                                             ProgressCallback progress, Throttle* throttle,
                                                             std::uint64_t offset, std::stop_token stop);

    // SHA-256 of the local file at `path` as 64 lower-case hex digits.
    virtual Result<std::string, ProtocolError> calculate_checksum(const std::string& path);

    // Size of the source in bytes. By default the local file's length, 0 when unreadable; never fails.
    // A handler that asks a server for it stops asking at a stop request.
    virtual Result<std::uint64_t, ProtocolError> get_source_size(const std::string& source,
                                                                 const std::string& destination, std::stop_token stop);
};

// The checksum body every handler shares: SHA-256 over 8,192-byte pieces.
Result<std::string, ProtocolError> sha256_file_hex(const std::string& path);

// Opens a local source for reading; `st` receives its metadata. SourceNotFound when it has none, Io when it
// cannot be opened, and "Source is not a regular file: {}" for a pipe, device or socket, which would block a
// transfer for ever (the open itself does not wait). A folder opens and fails at its first read.
Result<UniqueFd, ProtocolError> open_source_file(const std::string& path, struct stat& st);

// The default size query: the local file's length, 0 when its metadata cannot be read.
std::uint64_t local_file_size_or_zero(const std::string& path);

}  // namespace vyn
