/*
 * Turns errno values into text for people and into the debug form that CommandError carries. Both
 * forms take their wording from os_error_text; the debug form adds a kind name looked up in the
 * table below.
 */
#include "app/command_error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace vyn::app {
namespace {

// A code the switch does not list becomes "Uncategorized", so the debug text can be built for
// every value. EACCES and EPERM share one kind; the code printed beside it still tells them apart.
const char* error_kind(int err) {
    switch (err) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EEXIST: return "AlreadyExists";
        case ENOTDIR: return "NotADirectory";
        case ELOOP: return "FilesystemLoop";
        case EISDIR: return "IsADirectory";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case EINVAL: return "InvalidInput";
        case EINTR: return "Interrupted";
        case ENAMETOOLONG: return "InvalidFilename";
        case ECONNREFUSED: return "ConnectionRefused";
        case ETIMEDOUT: return "TimedOut";
        default: return "Uncategorized";
    }
}

}  // namespace

std::string os_error_display(int err) {
    return fmt::format("{} (os error {})", os_error_text(err), err);
}

// An os_error of 0 means the read failed without an errno, so the error's own text is used.
std::string os_error_display(const FileReadError& err) {
    return err.os_error == 0 ? err.text() : os_error_display(err.os_error);
}

std::string os_error_debug(int err) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", err, error_kind(err),
                       debug_quote(os_error_text(err)));
}

// Quoting happens here, so callers pass plain text; text quoted beforehand would come out quoted
// twice.
CommandError CommandError::message(const std::string& text) {
    return {debug_quote(text)};
}

CommandError CommandError::os(int err) {
    return {os_error_debug(err)};
}

}  // namespace vyn::app
