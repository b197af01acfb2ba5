// The SFTP file handle: libssh2's calls on one open remote file.
#include "core/protocols/sftp_file.hpp"

#include <fmt/format.h>

namespace vyn {

// Wraps one libssh2 file handle: open() acquires it and turns a null handle into an error carrying
// the connection's last error, the calls between pass libssh2's result on as a count or a bool,
// and close() gives it up exactly once.
Result<SftpHandle, ProtocolError> SftpHandle::open(SshConnection& conn, const std::string& path, unsigned long flags,
                                                   long mode) {
    LIBSSH2_SFTP_HANDLE* handle = libssh2_sftp_open_ex(
        conn.sftp(), path.c_str(), static_cast<unsigned int>(path.size()), flags, mode, LIBSSH2_SFTP_OPENFILE);
    if (!handle) {
        const char* verb = (flags & LIBSSH2_FXF_CREAT) != 0 ? "create" : "open";
        return Err(ProtocolError::transfer_failed(
            fmt::format("Failed to {} remote file '{}': {}", verb, path, conn.last_error())));
    }
    return Ok(SftpHandle(handle));
}

SftpHandle& SftpHandle::operator=(SftpHandle&& other) noexcept {
    // Without this check, self-assignment would close the handle and leave the object empty.
    if (this != &other) {
        (void)close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

ssize_t SftpHandle::read(unsigned char* buf, std::size_t len) {
    return libssh2_sftp_read(handle_, reinterpret_cast<char*>(buf), len);
}

ssize_t SftpHandle::write(const unsigned char* data, std::size_t len) {
    return libssh2_sftp_write(handle_, reinterpret_cast<const char*>(data), len);
}

// Moves only the client's position; nothing is sent, so an offset past the end goes unnoticed
// here.
void SftpHandle::seek(std::uint64_t offset) {
    libssh2_sftp_seek64(handle_, offset);
}

bool SftpHandle::stat(LIBSSH2_SFTP_ATTRIBUTES& attrs) {
    // The final 0 asks libssh2 to fetch the attributes; 1 would set them.
    return libssh2_sftp_fstat_ex(handle_, &attrs, 0) == 0;
}

bool SftpHandle::truncate(std::uint64_t length) {
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    // Only the size is flagged, so the zeroed permissions and times are not applied.
    attrs.flags = LIBSSH2_SFTP_ATTR_SIZE;
    attrs.filesize = length;
    return libssh2_sftp_fsetstat(handle_, &attrs) == 0;
}

bool SftpHandle::close() {
    if (!handle_) return true;
    // The member is nulled before the call, so even after a failed close the destructor does not
    // close the handle again.
    return libssh2_sftp_close_handle(std::exchange(handle_, nullptr)) == 0;
}

}  // namespace vyn
