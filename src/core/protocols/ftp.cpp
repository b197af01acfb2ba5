// FTP and FTPS uploads: the source read ahead piece by piece, where a resumed upload continues, and the
// size check after it. The commands themselves go through one FtpSession per call.
#include "core/protocols/ftp.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "core/protocols/ftp_session.hpp"

namespace vyn {
namespace {

constexpr std::string_view kLogTarget = "vyn_agent::core::protocols::ftp";

}  // namespace

Result<void, ProtocolError> FtpHandler::transfer(const std::string& source, const std::string& destination,
                                                 ProgressCallback progress, Throttle* /*throttle*/,
                                                 std::stop_token stop) {
    return upload(source, destination, progress, std::nullopt, stop);
}

Result<void, ProtocolError> FtpHandler::transfer_with_resume(const std::string& source, const std::string& destination,
                                                             ProgressCallback progress, Throttle* /*throttle*/,
                                                             std::uint64_t offset, std::stop_token stop) {
    return upload(source, destination, progress, offset, stop);
}

Result<void, ProtocolError> FtpHandler::upload(const std::string& source, const std::string& destination,
                                               const ProgressCallback& progress,
                                               std::optional<std::uint64_t> resume_offset, std::stop_token stop) {
    std::uint64_t offset = resume_offset.value_or(0);
    auto opened = open_upload_source(source, offset);
    if (!opened) return Err(std::move(opened).error());
    LocalSource file = std::move(opened).value();
    const std::uint64_t size = file.size();

    // A line break in any of these would end the FTP command it is sent in and start another.
    for (const auto& [name, value] : {std::pair<const char*, std::string_view>{"host name", config_.host},
                                      {"user name", config_.username},
                                      {"password", config_.password ? *config_.password : std::string_view()},
                                      {"remote path", destination}}) {
        if (has_line_break_or_nul(value)) {
            return Err(ProtocolError::transfer_failed(
                fmt::format("Refusing FTP settings: the {} contains a line break or NUL character", name)));
        }
    }

    // The first piece is read before connecting, so an unreadable source fails without touching the server.
    std::array<std::array<unsigned char, kNetPiece>, 2> pieces;
    std::optional<UploadReader> reader(std::in_place, file, offset);
    auto first = reader->next(pieces[0].data(), kNetPiece);
    if (!first) return Err(std::move(first).error());

    FtpSession up(config_, options_, destination, stop);
    if (auto set = up.setup(); !set) return set;

    if (offset > 0) {
        // APPE adds to whatever the server holds, so the source continues at the remote file's end, not
        // at the checkpoint. A remote file that is longer than the source, or whose size is unknown,
        // cannot be continued: the upload starts over.
        auto held = up.remote_size(false);
        if (!held && stop.stop_requested()) return Err(std::move(held).error());
        const std::optional<std::uint64_t> at = held ? *held : std::nullopt;
        const std::uint64_t resume_at = at && *at <= size ? *at : 0;
        if (resume_at == 0) {
            log::info(kLogTarget, "Remote file '{}' cannot be continued ({}); uploading it from the start", destination,
                      !held ? held.error().display()
                            : (at ? fmt::format("{} bytes for a source of {}", *at, size) : "size unknown"));
        } else if (resume_at != offset) {
            log::info(kLogTarget, "Remote file '{}' holds {} bytes; continuing there instead of at {}", destination,
                      resume_at, offset);
        }
        if (resume_at != offset) {
            offset = resume_at;
            if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
                return Err(ProtocolError::io_errno(errno));
            reader.emplace(file, offset);
            first = reader->next(pieces[0].data(), kNetPiece);
            if (!first) return Err(std::move(first).error());
        }
    }
    // After a continued upload the server must hold exactly the source's bytes: check its size, then quit.
    const bool check_size = offset > 0;
    auto checked = [&]() -> Result<void, ProtocolError> {
        if (!check_size) return ok();
        auto held = up.remote_size(true);
        if (!held) return Err(std::move(held).error());
        if (*held == size) return ok();
        return Err(ProtocolError::transfer_failed(
            fmt::format("Remote file size {} does not equal the source size {} after resuming",
                        *held ? std::to_string(**held) : std::string("unknown"), size)));
    };

    if (config_.use_tls) {
        // One command for the whole tail, streamed from disk.
        up.report_to(progress, offset, size);
        if (auto sent = up.send(pieces[0].data(), *first, &*reader, offset > 0, !check_size); !sent) return sent;
        if (progress) progress(offset == 0 ? size : offset + up.sent(), size);
        return checked();
    }

    if (*first == 0) {
        if (offset > 0) return checked();
        return up.send(pieces[0].data(), 0, nullptr, false, true);
    }
    // Plain FTP: a store of the first piece, then one append per piece. The next piece is read ahead so
    // the last transfer can carry the QUIT.
    std::size_t current_len = *first;
    std::size_t current = 0;
    std::uint64_t sent = 0;
    bool append = offset > 0;
    for (;;) {
        if (stop.stop_requested()) return Err(ProtocolError::cancelled());
        const std::size_t next = 1 - current;
        auto next_len = reader->next(pieces[next].data(), kNetPiece);
        if (!next_len) return Err(std::move(next_len).error());
        const bool last = *next_len == 0;
        if (auto r = up.send(pieces[current].data(), current_len, nullptr, append, last && !check_size); !r) return r;
        sent += current_len;
        if (progress) progress(offset + sent, size);
        if (last) break;
        append = true;
        current = next;
        current_len = *next_len;
    }
    if (auto r = checked(); !r) return r;
    log::debug(kLogTarget, "FTP upload of {} bytes to '{}' completed", sent, destination);
    return ok();
}

}  // namespace vyn
