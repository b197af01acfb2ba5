/*
 * Runs real copies through LocalHandler::transfer and checks the bytes that arrive, the exact
 * error text and what remains in the folder afterwards. Each test works in its own temporary
 * folder and goes through local_copy; pattern supplies content whose neighbouring blocks differ,
 * and names_in reveals a leftover temporary. The progress callback is more than an observer: it
 * runs between two steps of a copy, so some tests use it to change the source or request a stop
 * halfway. Throttled copies take their time from a fake clock, which is why elapsed times can be
 * compared exactly.
 */
#include "core/protocols/local.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "support/fake_clock.hpp"
#include "support/scoped_umask.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The i / 8192 term keeps blocks apart: i * 131 alone repeats every 256 bytes, so all 8,192-byte
// blocks would be identical and a swapped one would go unnoticed. Byte 0 is 0, while byte 8192 is
// 0 + 1 = 1. The whole pattern repeats after 256 blocks, which is 2 MiB.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 8192) & 0xff);
    return s;
}

// A directory iterator gives entries in no fixed order, so the names are sorted and expected lists
// must be written in sorted order. Hidden files are included; subfolders are named but not
// entered.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The defaults give the plainest copy: an empty callback, no rate limit, and a stop token without
// a stop source, which can never ask for a stop. A new handler is made for every call, so no state
// passes from one copy to the next.
Result<void, ProtocolError> local_copy(const fs::path& src, const fs::path& dst, ProgressCallback progress = {},
                                       Throttle* throttle = nullptr, std::stop_token stop = {}) {
    LocalHandler handler;
    return handler.transfer(src.string(), dst.string(), std::move(progress), throttle, stop);
}

TEST(LocalCopy, CopiesInPiecesAndReportsProgress) {
    TempDir dir;
    // Three steps of the kernel's copy (8 MiB each at most); progress follows every step.
    const std::string content = pattern(2 * 8 * 1024 * 1024 + 100);
    write_file(dir / "src.bin", content);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto r = local_copy(dir / "src.bin", dir / "dst.bin",
                        [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); });
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Compared inside EXPECT_TRUE so that a mismatch does not print 16 MiB of binary data.
    EXPECT_TRUE(read_file(dir / "dst.bin") == content);
    const std::uint64_t total = content.size();
    // 16 MiB + 100 bytes at 8 MiB or less per step needs three calls or more; smaller steps are
    // allowed.
    ASSERT_GE(calls.size(), 3u);
    std::uint64_t previous = 0;
    for (const auto& [done, reported_total] : calls) {
        EXPECT_EQ(reported_total, total);
        // Strictly greater: a repeated or falling count fails here, and so does a first report of
        // zero.
        EXPECT_GT(done, previous);
        EXPECT_LE(done - previous, 8u * 1024 * 1024);
        previous = done;
    }
    EXPECT_EQ(calls.back().first, total);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dst.bin", "src.bin"})) << "no temporary left";
}

TEST(LocalCopy, CopiesAcrossFileSystems) {
    // The kernel cannot copy between different file systems here, so the copy reads and writes itself.
    TempDir dir;
    struct stat shm {
    }, tmp{};
    // Equal device numbers mean that both folders lie on one file system, where this test would
    // not reach the path it is for.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    // mkstemp writes the chosen name over the X characters, so the string has to be modifiable.
    // The descriptor merely reserves the name and is closed before the content is written.
    std::string name = "/dev/shm/vyn-local-copy-XXXXXX";
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Five full blocks and 17 bytes, 40,977 in all, so the copy also has to handle a short last
    // piece.
    const std::string content = pattern(5 * 8192 + 17);
    write_file(name, content);
    // The first round passes an empty callback, which must be accepted. The second overwrites the
    // destination left by the first.
    for (bool with_progress : {false, true}) {
        std::uint64_t last = 0;
        ProgressCallback progress;
        if (with_progress) progress = [&](std::uint64_t done, std::uint64_t) { last = done; };
        auto r = local_copy(name, dir / "dst", progress);
        EXPECT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(read_file(dir / "dst"), content);
        if (with_progress) {
            EXPECT_EQ(last, content.size());
        }
    }
    ::unlink(name.c_str());
}

// With nothing to copy, the destination must still be created, or emptied if it holds something.
// The callback counts across both copies and must never run, so a caller cannot rely on a final
// progress report for an empty file.
TEST(LocalCopy, EmptySourceGivesEmptyDestinationWithoutProgress) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "existing", "old content");
    int calls = 0;
    auto count = [&](std::uint64_t, std::uint64_t) { ++calls; };
    ASSERT_TRUE(local_copy(dir / "empty", dir / "new", count).ok());
    ASSERT_TRUE(local_copy(dir / "empty", dir / "existing", count).ok());
    EXPECT_TRUE(fs::exists(dir / "new"));
    EXPECT_EQ(fs::file_size(dir / "new"), 0u);
    EXPECT_EQ(fs::file_size(dir / "existing"), 0u);
    EXPECT_EQ(calls, 0);
}

TEST(LocalCopy, CreatesMissingDestinationFolders) {
    TempDir dir;
    write_file(dir / "src", "payload");
    // Three levels are missing, so creating just the direct parent would not be enough.
    const fs::path dst = dir / "a" / "b" / "c" / "dst";
    auto r = local_copy(dir / "src", dst);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(read_file(dst), "payload");
}

TEST(LocalCopy, OverwritesAnExistingDestinationAndKeepsItsMode) {
    TempDir dir;
    write_file(dir / "src", "short");
    // The old file is far longer than the 5 new bytes: writing over it without cutting it would
    // leave a tail of 'z'.
    write_file(dir / "dst", std::string(50000, 'z'));
    ASSERT_EQ(::chmod((dir / "dst").c_str(), 0640), 0);
    ASSERT_TRUE(local_copy(dir / "src", dir / "dst").ok());
    EXPECT_EQ(read_file(dir / "dst"), "short");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Renaming a new file over the link's own path would turn the link into a regular file and leave
// the target old. The link therefore has to be followed before anything is replaced. The target's
// folder is listed too, as a temporary could be left there instead of beside the link.
TEST(LocalCopy, DestinationLinkKeepsPointingAtTheUpdatedFile) {
    TempDir dir;
    write_file(dir / "src", "new");
    fs::create_directory(dir / "real");
    write_file(dir / "real" / "target", "old");
    fs::create_symlink(dir / "real" / "target", dir / "link");
    ASSERT_TRUE(local_copy(dir / "src", dir / "link").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "real" / "target"), "new");
    EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"target"});
}

TEST(LocalCopy, FolderThatCannotBeCreatedIsAnIoError) {
    TempDir dir;
    write_file(dir / "src", "x");
    write_file(dir / "plain", "a file where a folder is needed");
    // "plain" is a regular file, so no folder can be made below it, and the system's ENOTDIR text
    // must reach the caller.
    auto r = local_copy(dir / "src", dir / "plain" / "sub" / "dst");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::Io);
    EXPECT_EQ(r.error().display(), "IO error: Not a directory");
}

TEST(LocalCopy, DanglingDestinationLinkGetsItsTargetCreated) {
    TempDir dir;
    write_file(dir / "src", "new");
    fs::create_directory(dir / "real");
    // A relative link target counts from the folder that holds the link, not from the working
    // directory, so this one means dir/real/target. That file does not exist yet.
    fs::create_symlink("real/target", dir / "link");
    ASSERT_TRUE(local_copy(dir / "src", dir / "link").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "real" / "target"), "new");
}

TEST(LocalCopy, SpecialFileDestinationIsWrittenInPlaceNotReplaced) {
    // A pipe stands in for a device such as /dev/null, which renaming a file over would replace.
    TempDir dir;
    write_file(dir / "src", "data");
    const fs::path pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The reader is opened before the copy because a pipe cannot be opened for writing without
    // waiting or failing while nobody reads it. O_NONBLOCK lets this open return although there is
    // no writer yet.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto r = local_copy(dir / "src", pipe);
    char buf[16] = {};
    // Four bytes fit in the pipe's buffer, so one thread can finish the copy first and read
    // afterwards. The reader has to stay open until then, or the buffered data would be lost.
    const ssize_t got = ::read(reader, buf, sizeof buf);
    ::close(reader);
    // Every byte reached the reader: the copy succeeds though a pipe has no length to compare.
    ASSERT_TRUE(r.ok()) << r.error().display();
    // A failed read gives -1, which would become a huge length if it were converted unchecked.
    EXPECT_EQ(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0), "data");
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"pipe", "src"}));
}

TEST(LocalCopy, MissingSourceCreatesNothing) {
    TempDir dir;
    const fs::path src = dir / "nope.txt";
    auto r = local_copy(src, dir / "out" / "dst.txt");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::SourceNotFound);
    EXPECT_EQ(r.error().display(), "Source file not found: " + src.string());
    // The source has to be examined before destination folders are made, otherwise a failed copy
    // would leave an empty "out" behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(LocalCopy, RefusesToCopyAFileOntoItself) {
    TempDir dir;
    const std::string content = pattern(20000);
    write_file(dir / "data.bin", content);
    fs::create_symlink(dir / "data.bin", dir / "soft");
    fs::create_hard_link(dir / "data.bin", dir / "hard");
    fs::create_directory(dir / "sub");
    // Four ways to reach one file: its own path, a detour through "..", a symbolic link and a hard
    // link. Comparing path text catches just the first, and resolving paths still misses the hard
    // link, so the files' identity has to be compared.
    const std::vector<fs::path> same = {dir / "data.bin", dir / "sub" / ".." / "data.bin", dir / "soft", dir / "hard"};
    for (const auto& dst : same) {
        auto r = local_copy(dir / "data.bin", dst);
        ASSERT_FALSE(r.ok()) << dst;
        // The message carries the destination as the caller wrote it, not the resolved path.
        EXPECT_EQ(r.error().display(), "Transfer failed: Source and destination are the same file: " + dst.string());
        EXPECT_EQ(read_file(dir / "data.bin"), content) << dst;
    }
    // The same refusal when the link is the source.
    ASSERT_FALSE(local_copy(dir / "soft", dir / "data.bin").ok());
    EXPECT_EQ(read_file(dir / "data.bin"), content);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"data.bin", "hard", "soft", "sub"}));
}

TEST(LocalCopy, FailureLeavesAnExistingDestinationAsItWas) {
    TempDir dir;
    write_file(dir / "dst", "precious");

    // One way for a copy to fail. prepare creates the source, progress then builds the callback
    // that disturbs the copy, and error is the full text expected. The stop source is handed in by
    // reference because the callback needs the one whose token the copy holds.
    struct Case {
        const char* name;
        std::function<void(const fs::path& src)> prepare;
        std::function<ProgressCallback(const fs::path& src, std::stop_source&)> progress;
        std::string error;
    };
    // Progress follows each step of the kernel's copy (8 MiB at most): the change lands after the first,
    // with a second step still to come.
    constexpr std::uint64_t kStep = 8 * 1024 * 1024;
    // 8,388,708 bytes: the first step reports 8,388,608, which triggers the change, and 100 bytes
    // are left for the second.
    constexpr std::size_t kSize = kStep + 100;
    const std::vector<Case> cases = {
        {"source grows while copied", [](const fs::path& src) { write_file(src, pattern(kSize)); },
         [](const fs::path& src, std::stop_source&) -> ProgressCallback {
             return [src](std::uint64_t done, std::uint64_t) {
                 // The temporary stream is flushed and closed at the end of this statement, so the
                 // 4 extra bytes are in the file before the copy goes on. The second step then
                 // takes 104 bytes, which gives kSize + 4.
                 if (done == kStep) std::ofstream(src, std::ios::app) << "more";
             };
         },
         fmt::format("Transfer failed: File size mismatch: source {} bytes, destination {} bytes", kSize, kSize + 4)},
        {"source shrinks while copied", [](const fs::path& src) { write_file(src, pattern(kSize)); },
         [](const fs::path& src, std::stop_source&) -> ProgressCallback {
             return [src](std::uint64_t done, std::uint64_t) {
                 // The source now ends before the copy's position, so nothing more can be read and
                 // the destination stays at kStep bytes.
                 if (done == kStep) fs::resize_file(src, 10000);
             };
         },
         fmt::format("Transfer failed: File size mismatch: source {} bytes, destination {} bytes", kSize, kStep)},
        {"stopped half-way", [](const fs::path& src) { write_file(src, pattern(kSize)); },
         [](const fs::path&, std::stop_source& stop) -> ProgressCallback {
             return [&stop](std::uint64_t done, std::uint64_t) {
                 if (done == kStep) stop.request_stop();
             };
         },
         "Transfer failed: Transfer cancelled"},
        {"source cannot be read", [](const fs::path& src) { fs::create_directory(src); },
         [](const fs::path&, std::stop_source&) -> ProgressCallback { return {}; }, "IO error: Is a directory"},
    };
    for (const auto& c : cases) {
        const fs::path src = dir / "src";
        // Clears a source of either type, as one case makes a folder, and does nothing in the
        // first round, when none exists.
        fs::remove_all(src);
        c.prepare(src);
        std::stop_source stop;
        auto r = local_copy(src, dir / "dst", c.progress(src, stop), nullptr, stop.get_token());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
        // The old content must survive even when 8 MiB have already been copied, so the
        // destination may not be opened for writing in place.
        EXPECT_EQ(read_file(dir / "dst"), "precious") << c.name;
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dst", "src"})) << c.name << ": no temporary left";
    }
}

// A folder is not taken as "copy into it", as cp would do: no dst/src may appear.
TEST(LocalCopy, DestinationThatIsAFolderIsRefusedUntouched) {
    TempDir dir;
    write_file(dir / "src", "x");
    fs::create_directory(dir / "dst");
    auto r = local_copy(dir / "src", dir / "dst");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "IO error: Is a directory");
    EXPECT_TRUE(fs::is_empty(dir / "dst"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST(LocalCopy, ThrottledCopyFillsWholeWindows) {
    TempDir dir;
    write_file(dir / "src", pattern(3'000'000));
    test::FakeClock clock;
    const auto start = clock.now();
    Throttle throttle(1'000'000, clock);
    std::vector<std::uint64_t> done_at_sleep;
    std::size_t seen_sleeps = 0;
    auto progress = [&](std::uint64_t done, std::uint64_t) {
        // A sleep becomes visible at the next progress call, so the recorded count includes the
        // piece that had to wait. A window passes 122 * 8192 = 999,424 bytes; the 123rd piece
        // would exceed 1,000,000, waits, and is reported as 123 * 8192.
        if (clock.sleeps().size() != seen_sleeps) {
            seen_sleeps = clock.sleeps().size();
            done_at_sleep.push_back(done);
        }
    };
    ASSERT_TRUE(local_copy(dir / "src", dir / "dst", progress, &throttle).ok());
    // 122 pieces per window; the last 1,728 bytes wait for a fourth window.
    EXPECT_EQ(done_at_sleep, (std::vector<std::uint64_t>{123 * 8192, 245 * 8192, 3'000'000}));
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(3));
    EXPECT_EQ(read_file(dir / "dst"), read_file(dir / "src"));
}

TEST(LocalCopy, ThrottleOfOneMegabytePerSecondTakesThreeSecondsForThreeMegabytes) {
    TempDir dir;
    write_file(dir / "src", pattern(3'000'000));
    test::FakeClock clock;
    Throttle throttle(1'000'000, clock);
    const auto begin = clock.now();
    // No callback here: the rate has to hold without one.
    ASSERT_TRUE(local_copy(dir / "src", dir / "dst", {}, &throttle).ok());
    EXPECT_EQ(clock.now() - begin, std::chrono::seconds(3));
    EXPECT_EQ(fs::file_size(dir / "dst"), 3'000'000u);
}

// Other kinds of destination are the file-replacement module's (written in place where a rename would
// harm them); a pipe nobody reads is the copy's own failure, given at once.
TEST(LocalCopy, PipeDestinationNobodyReadsFailsAtOnce) {
    TempDir dir;
    write_file(dir / "src", pattern(20000));
    const fs::path dest = dir / "dest";
    ASSERT_EQ(::mkfifo(dest.c_str(), 0600), 0);
    // Its 10 s lie above the 5 s allowed below, so a copy that ended only when the watchdog's time
    // was up would still fail the test.
    test::PipeWatchdog watchdog(dest, std::chrono::seconds(10));
    const auto begin = std::chrono::steady_clock::now();
    auto r = local_copy(dir / "src", dest);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "IO error: No process is reading from the pipe");
    EXPECT_TRUE(fs::is_fifo(dest));
    EXPECT_TRUE(test::temp_files_in(dir.path()).empty());
}

TEST(LocalCopy, NewDestinationGetsNoPermissionTheSourceLacks) {
    TempDir dir;
    // The umask applies to the whole process and is fixed here so that the expected modes do not
    // depend on the environment.
    const test::ScopedUmask umask(022);
    struct Case {
        mode_t source;
        mode_t expected;
    };
    // Each expected mode is the source's mode & 0644: 0755 loses its execute bits, 0666 loses
    // group and other write, and 0600 gains nothing.
    for (const Case& c : {Case{0600, 0600}, Case{0640, 0640}, Case{0755, 0644}, Case{0444, 0444}, Case{0666, 0644}}) {
        // The trace prints the mode in decimal, so 0600 appears as 384.
        SCOPED_TRACE(c.source);
        write_file(dir / "src", "data");
        ASSERT_EQ(::chmod((dir / "src").c_str(), c.source), 0);
        auto r = local_copy(dir / "src", dir / "new");
        ASSERT_TRUE(r.ok()) << r.error().display();
        struct stat st {};
        ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        // The next round needs a destination that does not exist, as an existing one keeps its
        // mode. The source goes too, because a 0444 file cannot be opened for rewriting by an
        // ordinary user.
        fs::remove(dir / "new");
        fs::remove(dir / "src");
    }
}

}  // namespace
}  // namespace vyn
