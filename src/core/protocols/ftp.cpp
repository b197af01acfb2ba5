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

using Piece = std::array<unsigned char, kNetPiece>;

// A line break in any of these would end the FTP command it is sent in and start another.
Result<void, ProtocolError> refuse_line_breaks(const FtpConfig& config, const std::string& destination) {
    for (const auto& [name, value] : {std::pair<const char*, std::string_view>{"host name", config.host},
                                      {"user name", config.username},
                                      {"password", config.password ? *config.password : std::string_view()},
                                      {"remote path", destination}}) {
        if (has_line_break_or_nul(value)) {
            return Err(ProtocolError::transfer_failed(
                fmt::format("Refusing FTP settings: the {} contains a line break or NUL character", name)));
        }
    }
    return ok();
}

// Where a resumed upload continues: APPE adds to whatever the server holds, so the source continues at the
// remote file's end, not at the checkpoint. A remote file that is longer than the source, or whose size is
// unknown, cannot be continued: the upload starts over (0).
Result<std::uint64_t, ProtocolError> remote_resume_point(FtpSession& up, const std::string& destination,
                                                         std::uint64_t offset, std::uint64_t size,
                                                         std::stop_token stop) {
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
    return Ok(resume_at);
}

// Moves the reader to `offset` of the source and reads the first piece from there again.
Result<std::size_t, ProtocolError> reread_from(LocalSource& file, std::optional<UploadReader>& reader,
                                               std::uint64_t offset, Piece& piece) {
    if (::lseek(file.fd(), static_cast<off_t>(offset), SEEK_SET) < 0) return Err(ProtocolError::io_errno(errno));
    reader.emplace(file, offset);
    return reader->next(piece.data(), kNetPiece);
}

// After a continued upload the server must hold exactly the source's bytes: checks its size, then quits.
Result<void, ProtocolError> check_remote_size(FtpSession& up, std::uint64_t size) {
    auto held = up.remote_size(true);
    if (!held) return Err(std::move(held).error());
    if (*held == size) return ok();
    return Err(ProtocolError::transfer_failed(
        fmt::format("Remote file size {} does not equal the source size {} after resuming",
                    *held ? std::to_string(**held) : std::string("unknown"), size)));
}

// Plain FTP: a store of the first piece (`first` bytes in pieces[0]), then one append per piece. The next
// piece is read ahead so the last transfer can carry the QUIT, unless `quit_after` is off. Returns the bytes sent.
Result<std::uint64_t, ProtocolError> send_in_pieces(FtpSession& up, UploadReader& reader, std::array<Piece, 2>& pieces,
                                                    std::size_t first, std::uint64_t offset, std::uint64_t size,
                                                    bool quit_after, const ProgressCallback& progress,
                                                    std::stop_token stop) {
    std::size_t current_len = first;
    std::size_t current = 0;
    std::uint64_t sent = 0;
    bool append = offset > 0;
    for (;;) {
        if (stop.stop_requested()) return Err(ProtocolError::cancelled());
        const std::size_t next = 1 - current;
        auto next_len = reader.next(pieces[next].data(), kNetPiece);
        if (!next_len) return Err(std::move(next_len).error());
        const bool last = *next_len == 0;
        if (auto r = up.send(pieces[current].data(), current_len, nullptr, append, last && quit_after); !r) {
            return Err(std::move(r).error());
        }
        sent += current_len;
        if (progress) progress(offset + sent, size);
        if (last) return Ok(sent);
        append = true;
        current = next;
        current_len = *next_len;
    }
}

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
    if (auto refused = refuse_line_breaks(config_, destination); !refused) return refused;

    // The first piece is read before connecting, so an unreadable source fails without touching the server.
    std::array<Piece, 2> pieces;
    std::optional<UploadReader> reader(std::in_place, file, offset);
    auto first = reader->next(pieces[0].data(), kNetPiece);
    if (!first) return Err(std::move(first).error());

    FtpSession up(config_, options_, destination, stop);
    if (auto set = up.setup(); !set) return set;

    if (offset > 0) {
        auto resume_at = remote_resume_point(up, destination, offset, size, stop);
        if (!resume_at) return Err(std::move(resume_at).error());
        if (*resume_at != offset) {
            offset = *resume_at;
            first = reread_from(file, reader, offset, pieces[0]);
            if (!first) return Err(std::move(first).error());
        }
    }
    const bool check_size = offset > 0;

    if (config_.use_tls) {
        // One command for the whole tail, streamed from disk.
        up.report_to(progress, offset, size);
        if (auto sent = up.send(pieces[0].data(), *first, &*reader, offset > 0, !check_size); !sent) return sent;
        if (progress) progress(offset == 0 ? size : offset + up.sent(), size);
        return check_size ? check_remote_size(up, size) : ok();
    }

    if (*first == 0) {
        if (offset > 0) return check_remote_size(up, size);
        return up.send(pieces[0].data(), 0, nullptr, false, true);
    }
    auto sent = send_in_pieces(up, *reader, pieces, *first, offset, size, !check_size, progress, stop);
    if (!sent) return Err(std::move(sent).error());
    if (check_size) {
        if (auto r = check_remote_size(up, size); !r) return r;
    }
    log::debug(kLogTarget, "FTP upload of {} bytes to '{}' completed", *sent, destination);
    return ok();
}

}  // namespace vyn
