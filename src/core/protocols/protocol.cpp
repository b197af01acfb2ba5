// Display texts of ProtocolError, the interface's default operations and the shared checksum body.
#include "core/protocols/protocol.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "common/paths.hpp"

namespace vyn {
namespace {

// Lower-cases the whole text; the only non-ASCII characters whose lower case is ASCII are handled,
// since every word to find is ASCII.
std::string lower_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Compared and shifted by hand, so the process's locale has no say in which texts match.
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
            out.push_back('k');
            // The character takes three bytes; the loop's own step skips the third.
            i += 2;
        } else if (text.substr(i, 2) == "\xC4\xB0") {  // CAPITAL I WITH DOT ABOVE
            // Its lower case is an "i" followed by a combining dot (two bytes), so "timeout"
            // written with this letter still does not match.
            out += "i\xCC\x87";
            i += 1;
        } else {
            // Other bytes pass unchanged. Those of a multi-byte UTF-8 character are all above the
            // ASCII range, so they cannot form part of a retry word.
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

ProtocolError ProtocolError::source_not_found(std::string path) {
    return ProtocolError(Kind::SourceNotFound, std::move(path));
}

ProtocolError ProtocolError::io(std::error_code code) {
    // The generic/system category message is strerror's text on Linux.
    return ProtocolError(Kind::Io, code.message(), code);
}

ProtocolError ProtocolError::io_errno(int err) {
    // The system category keeps the errno value itself in code(), so a caller can test the cause
    // without reading the text.
    return ProtocolError(Kind::Io, os_error_text(err), std::error_code(err, std::system_category()));
}

ProtocolError ProtocolError::io_errno(int err, std::string text) {
    // Only the text is replaced; code() still carries `err`.
    return ProtocolError(Kind::Io, std::move(text), std::error_code(err, std::system_category()));
}

ProtocolError ProtocolError::transfer_failed(std::string message) {
    return ProtocolError(Kind::TransferFailed, std::move(message));
}

ProtocolError ProtocolError::cancelled() {
    // A cancelled transfer has no kind of its own: it is a TransferFailed told apart by its text.
    // That text holds no retry word, so a stop request is not taken for a passing failure.
    return transfer_failed(std::string(kTransferCancelled));
}

bool is_retryable_error(std::string_view error) {
    // "IO error: Broken pipe" becomes "io error: broken pipe" and matches; "IO error: Permission
    // denied" matches no word.
    std::string lower = lower_for_matching(error);
    for (auto word : kRetryWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string ProtocolError::display() const {
    // These prefixes are part of the text is_retryable_error searches, so a retry word put into
    // one would make that whole kind retryable.
    switch (kind_) {
        case Kind::SourceNotFound: return "Source file not found: " + detail_;
        case Kind::Io: return "IO error: " + detail_;
        case Kind::TransferFailed: return "Transfer failed: " + detail_;
    }
    return detail_;
}

Result<void, ProtocolError> ProtocolHandler::transfer_with_resume(const std::string& source,
                                                                  const std::string& destination,
                                                                  ProgressCallback progress, Throttle* throttle,
                                                                  std::uint64_t /*offset*/, std::stop_token stop) {
    // A handler that declares resumes_uploads must override this, since the offset is lost here.
    return transfer(source, destination, std::move(progress), throttle, stop);
}

Result<std::string, ProtocolError> ProtocolHandler::calculate_checksum(const std::string& path) {
    return sha256_file_hex(path);
}

Result<std::uint64_t, ProtocolError> ProtocolHandler::get_source_size(const std::string& source,
                                                                      const std::string& /*destination*/,
                                                                      std::stop_token /*stop*/) {
    return Ok(local_file_size_or_zero(source));
}

std::uint64_t local_file_size_or_zero(const std::string& path) {
    struct stat st {};
    // An empty file and an unreadable one both give 0, so a caller cannot tell them apart by this
    // value.
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

Result<UniqueFd, ProtocolError> open_source_file(const std::string& path, struct stat& st) {
    // Any failure of stat is reported as not found, a folder that may not be searched included.
    if (::stat(path.c_str(), &st) != 0) return Err(ProtocolError::source_not_found(path));
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // can refuse it. O_CLOEXEC keeps the descriptor out of programs this process starts.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return Err(ProtocolError::io_errno(errno));
    // Takes the metadata again from the descriptor, because the path may name another file since
    // the stat above. The type check and the caller's size rest on this second result.
    if (::fstat(fd.get(), &st) != 0) return Err(ProtocolError::io_errno(errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return Err(ProtocolError::transfer_failed(fmt::format("Source is not a regular file: {}", path)));
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Clears only O_NONBLOCK and keeps the other status flags, so callers get a descriptor with
    // ordinary blocking reads.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Err(ProtocolError::io_errno(errno));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return Ok(std::move(fd));
}

namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string, ProtocolError> sha256_file_hex(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Err(ProtocolError::source_not_found(path));

    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return Err(ProtocolError::io_errno(errno));
    const int fd = file.get();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    // The smart pointer frees the context on every return below, a failed read included.
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return Err(ProtocolError::transfer_failed("SHA-256 is not available"));
    }

    std::array<unsigned char, 8192> piece;
    for (;;) {
        const ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(ProtocolError::io_errno(errno));
        }
        if (n == 0) break;
        // Only the first `n` bytes of the buffer belong to this read; the rest may be left from an
        // earlier one. An empty file never gets here and yields the digest of no data.
        EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n));
    }

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int len = 0;
    // Sets `len` to the digest's real length, 32 bytes for SHA-256, while the array has room for
    // the longest digest.
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // The high four bits come first: byte 0xA7 gives index 10, "a", then index 7, "7".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return Ok(std::move(hex));
}

}  // namespace vyn
