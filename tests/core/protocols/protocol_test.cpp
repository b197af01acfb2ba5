/*
 * Checks what callers rely on whichever protocol is used: error texts, the choice of handler,
 * checksums, the default size and resume operations, and opening an upload source at an offset.
 * There are two ways to a handler: get_protocol_handler knows just a name, while make_handler
 * takes connection details and can therefore also build FTP and SFTP handlers. Those two are built
 * and their type is examined, nothing more. The operations that do run use LocalHandler or
 * open_upload_source on files in a temporary folder, so no server is needed.
 */
#include "core/protocols/protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>

#include "core/protocols/factory.hpp"
#include "core/protocols/ftp.hpp"
#include "core/protocols/local.hpp"
#include "core/protocols/net_common.hpp"
#include "core/protocols/sftp.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

// The prefix comes from the kind of error. An errno number and a std::error_code must both end in
// the system's own message, with no number or category added.
TEST(ProtocolError, DisplayTexts) {
    EXPECT_EQ(ProtocolError::source_not_found("/data/a.txt").display(), "Source file not found: /data/a.txt");
    EXPECT_EQ(ProtocolError::io_errno(ENOENT).display(), "IO error: No such file or directory");
    EXPECT_EQ(ProtocolError::io(std::make_error_code(std::errc::no_space_on_device)).display(),
              "IO error: No space left on device");
    EXPECT_EQ(ProtocolError::transfer_failed("Connection refused").display(), "Transfer failed: Connection refused");
}

// One name given to get_protocol_handler and the outcome expected for it.
struct FactoryCase {
    std::string protocol;
    std::string error;  // empty: a LocalHandler is expected
};

// Names are neither trimmed nor changed in case, and the rejected name is repeated exactly, spaces
// included. FTP and SFTP names are refused here although handlers for them exist, since a name
// alone carries no host or user. The cloud names get a message that points to their own factory
// functions.
TEST(GetProtocolHandler, NamesAreMatchedExactly) {
    const std::vector<FactoryCase> cases = {
        {"local", ""},
        {"file", ""},
        {"Local", "Transfer failed: Unsupported protocol: Local"},
        {"local ", "Transfer failed: Unsupported protocol: local "},
        {" file", "Transfer failed: Unsupported protocol:  file"},
        {"", "Transfer failed: Unsupported protocol: "},
        {"ftp", "Transfer failed: Unsupported protocol: ftp"},
        {"ftps", "Transfer failed: Unsupported protocol: ftps"},
        {"sftp", "Transfer failed: Unsupported protocol: sftp"},
        {"s3", "Transfer failed: S3 handler requires configuration. Use get_s3_handler() instead."},
        {"gcs", "Transfer failed: GCS handler requires configuration. Use get_gcs_handler() instead."},
        {"azure", "Transfer failed: Azure handler requires configuration. Use get_azure_handler() instead."},
        {"glacier", "Transfer failed: Glacier handler requires configuration. Use get_glacier_handler() instead."},
        {"S3", "Transfer failed: Unsupported protocol: S3"},
    };
    for (const auto& c : cases) {
        auto handler = get_protocol_handler(c.protocol);
        if (c.error.empty()) {
            ASSERT_TRUE(handler.ok()) << c.protocol;
            // The factory returns a base-class pointer, so the cast is what shows the concrete
            // type. The result keeps ownership; get() just lends the pointer.
            EXPECT_NE(dynamic_cast<LocalHandler*>(handler->get()), nullptr) << c.protocol;
        } else {
            ASSERT_FALSE(handler.ok()) << c.protocol;
            EXPECT_EQ(handler.error().kind(), ProtocolError::Kind::TransferFailed);
            EXPECT_EQ(handler.error().display(), c.error);
        }
    }
}

TEST(MakeHandler, ChoiceByProtocol) {
    enum class Kind { Local, Ftp, Sftp, None };
    // A protocol name with or without a login, and the handler or error expected. The pair
    // matters: "sftp" builds a handler with a login and fails without one, while "local" works
    // either way.
    struct Case {
        std::string protocol;
        bool with_login;
        Kind kind;
        std::string error;  // Kind::None only
    };
    const std::vector<Case> cases = {
        {"local", false, Kind::Local, ""},
        {"file", false, Kind::Local, ""},
        {"sftp", true, Kind::Sftp, ""},
        {"ftp", true, Kind::Ftp, ""},
        {"ftps", true, Kind::Ftp, ""},
        {"local", true, Kind::Local, ""},
        {"SFTP", true, Kind::None, "Failed to get protocol handler: Transfer failed: Unsupported protocol: SFTP"},
        {"sftp", false, Kind::None,
         "SFTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: sftp"},
        {"ftps", false, Kind::None,
         "FTP protocol requires host and username credentials: Transfer failed: Unsupported protocol: ftps"},
        {"gopher", false, Kind::None, "Failed to get protocol handler: Transfer failed: Unsupported protocol: gopher"},
    };
    for (const auto& c : cases) {
        ConnectionDetails connection;
        connection.protocol = c.protocol;
        // Host and user name are enough. No password or key is set, and the handler must still be
        // built, so missing credentials do not surface at this point.
        if (c.with_login) {
            connection.host = "127.0.0.1";
            connection.username = "u";
        }
        auto handler = make_handler(connection);
        if (c.kind == Kind::None) {
            ASSERT_FALSE(handler.ok()) << c.protocol;
            // make_handler's error is plain text, unlike the ProtocolError of
            // get_protocol_handler. It puts its own explanation in front of the inner error's
            // display text.
            EXPECT_EQ(handler.error(), c.error);
            // A failed result holds no handler, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(handler.ok()) << c.protocol << ": " << handler.error();
        ProtocolHandler* built = handler->get();
        // Each of the three casts is compared with the expected kind, so a handler of the right
        // type must also not pass for another one.
        EXPECT_EQ(dynamic_cast<LocalHandler*>(built) != nullptr, c.kind == Kind::Local) << c.protocol;
        EXPECT_EQ(dynamic_cast<FtpHandler*>(built) != nullptr, c.kind == Kind::Ftp) << c.protocol;
        EXPECT_EQ(dynamic_cast<SftpHandler*>(built) != nullptr, c.kind == Kind::Sftp) << c.protocol;
    }
}

// Published SHA-256 examples, written as lowercase hex. The last one is read in 122 full pieces
// and a short one of 576 bytes, so a digest that took in the whole buffer at the end would differ.
TEST(Checksum, KnownVectors) {
    test::TempDir dir;
    struct Case {
        std::string content;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Many 8,192-byte pieces and a short last one.
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    LocalHandler handler;
    for (const auto& c : cases) {
        // The same file is rewritten for each case and one handler serves them all, so nothing may
        // carry over from the previous digest.
        test::write_file(dir / "f", c.content);
        auto sum = handler.calculate_checksum((dir / "f").string());
        ASSERT_TRUE(sum.ok()) << sum.error().display();
        // The message gives the length because the content can be a million characters.
        EXPECT_EQ(*sum, c.digest) << c.content.size() << " bytes";
    }
}

// A path that does not exist and a path that cannot be read are told apart: the first names the
// path, the second gives the system's reason.
TEST(Checksum, Failures) {
    test::TempDir dir;
    LocalHandler handler;
    const std::string missing = (dir / "missing.bin").string();
    auto gone = handler.calculate_checksum(missing);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().display(), "Source file not found: " + missing);

    // A folder exists but cannot be read as a file.
    auto folder = handler.calculate_checksum(dir.path().string());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().display(), "IO error: Is a directory");
}

TEST(DefaultOperations, SourceSizeIsTheLocalLengthOrZero) {
    test::TempDir dir;
    test::write_file(dir / "f", std::string(12345, 'x'));
    LocalHandler handler;
    auto size = handler.get_source_size((dir / "f").string(), "ignored", {});
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, 12345u);
    auto missing = handler.get_source_size((dir / "nope").string(), "ignored", {});
    // A missing file is a success with size 0, so a caller cannot tell it from an empty file by
    // this value and must find out in the transfer itself.
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, 0u);
}

TEST(DefaultOperations, ResumedLocalCopyCopiesTheWholeFile) {
    test::TempDir dir;
    const std::string content(20000, 'r');
    test::write_file(dir / "src", content);
    test::write_file(dir / "dst", "stale content that is longer than nothing");
    LocalHandler handler;
    // The offset of 15,000 must not be used. The old destination has 41 bytes of other content, so
    // continuing from the offset would leave that start and a gap after it, and the comparison
    // would fail.
    auto r = handler.transfer_with_resume((dir / "src").string(), (dir / "dst").string(), {}, nullptr, 15000, {});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(test::read_file(dir / "dst"), content);
}

// A regular file is read from the offset with ordinary blocking reads. (Pipes and devices are refused by
// every handler: the handler contract suite.)
TEST(UploadSource, RegularFileIsReadFromTheOffsetWithBlockingReads) {
    test::TempDir dir;
    test::write_file(dir / "file", "12345");
    // Offset 2 skips "12", which leaves three bytes to read.
    auto file = open_upload_source((dir / "file").string(), 2);
    ASSERT_TRUE(file) << file.error().display();
    // The size is that of the whole file, not of the part after the offset.
    EXPECT_EQ(file->size(), 5u);
    // The flag must be clear on the descriptor that is handed out, whatever was used to open it.
    EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0);
    unsigned char buf[8] = {};
    // Eight bytes are asked for and three are left: reaching the end gives a short count, not an
    // error.
    auto got = file->read_up_to(buf, sizeof buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "345");
}

}  // namespace
}  // namespace vyn
