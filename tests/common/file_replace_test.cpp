// Writing a new version of a file: every kind of destination, refusals, clean-up, and the cases where
// only a write in place keeps what the old file had.
#include "common/file_replace.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>

#include "support/scoped_umask.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::temp_files_in;
using test::TempDir;
using test::write_file;

// Writes new content to many kinds of destination and then inspects the file system for content,
// mode, owner, inode and leftover temporary files. FileReplacement::open settles how the write is
// done: into a temporary file in the destination's folder, or in place where a new file would lose
// something. The test writes to the descriptor it offers, and commit completes the new version;
// going out of scope without commit discards a temporary one. Status is read through links, so the
// checks on a linked destination see its target. Cases that need a second user run only as root.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Opens, writes `data` and commits; the error text on failure.
std::string replace_with(const fs::path& destination, const std::string& data, const ReplaceOptions& options = {}) {
    auto file = FileReplacement::open(destination, options);
    if (!file) return file.error().text;
    const ssize_t n = ::write(file->fd(), data.data(), data.size());
    // Returning here drops the replacement uncommitted, so a partly written version does not take
    // the destination's place.
    if (n != static_cast<ssize_t>(data.size())) return "short write";
    auto committed = file->commit();
    return committed ? "" : committed.error().text;
}

TEST(FileReplace, EveryKindOfDestination) {
    // Pinned so that the expected mode does not depend on the environment: 0666 without the bits
    // of 022 is 0644.
    test::ScopedUmask umask(022);
    TempDir dir;
    struct Case {
        const char* what;
        std::string name;
        // Makes the destination; an empty text, or why the case cannot run here.
        std::function<std::string(const fs::path& dest)> prepare;
        // Checks the result after "new" was written to `dest`.
        std::function<void(const fs::path& dest)> check;
    };
    const std::vector<Case> cases = {
        {"new file gets 0666 less the umask", "dest", [](const fs::path&) { return std::string(); },
         [](const fs::path& dest) { EXPECT_EQ(stat_of(dest).st_mode & 07777, 0644u); }},
        {"regular file is replaced and keeps its mode", "dest",
         [](const fs::path& dest) {
             // 0604 is not what a new file would get under this umask, so finding it afterwards
             // shows that the old file's mode was carried over.
             write_file(dest, "old content");
             ::chmod(dest.c_str(), 0604);
             return std::string();
         },
         [](const fs::path& dest) { EXPECT_EQ(stat_of(dest).st_mode & 07777, 0604u); }},
        {"link to a file has its target replaced", "dest",
         [&](const fs::path& dest) {
             write_file(dir / "link-target", "old");
             fs::create_symlink("link-target", dest);
             return std::string();
         },
         [&](const fs::path& dest) {
             // A rename onto the link's own name would have turned it into a regular file and left
             // the target old.
             EXPECT_TRUE(fs::is_symlink(dest));
             EXPECT_EQ(read_file(dir / "link-target"), "new");
         }},
        {"dangling link has its target created", "dest",
         [&](const fs::path& dest) {
             fs::create_directory(dir / "sub");
             // Two hops, with the last one pointing into another folder: the new file has to
             // appear in sub, and both links have to survive.
             fs::create_symlink("sub/created", dir / "hop");
             fs::create_symlink("hop", dest);
             return std::string();
         },
         [&](const fs::path& dest) {
             EXPECT_TRUE(fs::is_symlink(dest));
             EXPECT_TRUE(fs::is_symlink(dir / "hop"));
             EXPECT_EQ(read_file(dir / "sub" / "created"), "new");
         }},
        {"file with another hard link is written in place", "dest",
         [&](const fs::path& dest) {
             // The old text is longer than the new one, so a write in place that did not cut the
             // file would leave a tail behind.
             write_file(dest, "old content, longer");
             fs::create_hard_link(dest, dir / "other-link");
             return std::string();
         },
         [&](const fs::path& dest) {
             EXPECT_EQ(read_file(dir / "other-link"), "new");
             // Equal inode numbers show that both names still share one file; a replacement by
             // rename would have split them.
             EXPECT_EQ(stat_of(dest).st_ino, stat_of(dir / "other-link").st_ino);
         }},
        {"device is written in place", "dest", [](const fs::path& dest) { return test::make_char_device(dest, 3); },
         [](const fs::path& dest) { EXPECT_TRUE(S_ISCHR(stat_of(dest).st_mode)); }},
        {"file of another user keeps owner, group and mode", "dest",
         [](const fs::path& dest) {
             // A non-empty text makes the loop report the case as skipped instead of failed.
             if (::geteuid() != 0) return std::string("giving a file away needs root");
             write_file(dest, "old");
             if (::chown(dest.c_str(), 4321, 4322) != 0 || ::chmod(dest.c_str(), 0640) != 0)
                 return std::string("chown");
             return std::string();
         },
         [](const fs::path& dest) {
             const auto st = stat_of(dest);
             EXPECT_EQ(st.st_uid, 4321u);
             EXPECT_EQ(st.st_gid, 4322u);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
         }},
        {"name of 255 bytes", std::string(255, 'n'), [](const fs::path&) { return std::string(); },
         [](const fs::path&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One case uses a name of 255 bytes, the usual limit on Linux file systems, so a temporary
        // name cannot be made by adding to the destination's name.
        const fs::path dest = dir / c.name;
        if (const std::string why = c.prepare(dest); !why.empty()) {
            std::cout << "skipped: " << c.what << ": " << why << "\n";
            continue;
        }
        ASSERT_EQ(replace_with(dest, "new"), "");
        // A character device does not hold what was written to it, so there is nothing to compare.
        if (!fs::is_character_file(dest)) {
            EXPECT_EQ(read_file(dest), "new");
        }
        c.check(dest);
        EXPECT_TRUE(temp_files_in(dir.path()).empty());
        // Paths are collected first, because removing entries while the iterator runs leaves open
        // which ones it still visits. The folder has to be empty again since nearly all cases use
        // the name dest.
        std::vector<fs::path> made;
        for (const auto& e : fs::directory_iterator(dir.path())) made.push_back(e.path());
        for (const auto& p : made) fs::remove_all(p);
    }
}

TEST(FileReplace, PipeIsWrittenInPlaceOnlyWhileSomeoneReads) {
    TempDir dir;
    const fs::path pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    const auto begin = std::chrono::steady_clock::now();
    auto unread = FileReplacement::open(pipe);
    // A plain open for writing would wait until a reader came; the time limit shows that open gave
    // up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().code, ENXIO);
    EXPECT_EQ(unread.error().text, "No process is reading from the pipe");

    // O_NONBLOCK lets the reading end open while no writer is there yet; without it this call
    // would wait.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto file = FileReplacement::open(pipe);
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_TRUE(file->in_place());
    EXPECT_FALSE(file->seekable());
    // Writes wait for the reader again: the pipe was opened without waiting only.
    EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0);
    // Four bytes fit in the pipe's buffer, so the write returns although nothing has been read
    // yet.
    ASSERT_EQ(::write(file->fd(), "data", 4), 4);
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(test::drain_pipe(reader), "data");
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(FileReplace, FolderIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    fs::create_symlink("folder", dir / "link");
    for (const char* name : {"folder", "link"}) {
        SCOPED_TRACE(name);
        auto checked = check_replaceable(dir / name);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().text, "Is a directory");
        auto opened = FileReplacement::open(dir / name);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text, "Is a directory");
    }
    // A name that does not exist yet passes, because the write would simply create it.
    EXPECT_TRUE(check_replaceable(dir / "absent"));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

TEST(FileReplace, UncommittedVersionIsRemovedAndTheOldOneStays) {
    TempDir dir;
    write_file(dir / "dest", "old");
    {
        auto file = FileReplacement::open(dir / "dest");
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->in_place());
        ASSERT_EQ(::write(file->fd(), "partial", 7), 7);
        // The unfinished version lies in the destination's own folder, hence on the same file
        // system, which a rename requires.
        EXPECT_EQ(temp_files_in(dir.path()).size(), 1u);
    }
    EXPECT_EQ(read_file(dir / "dest"), "old");
    EXPECT_TRUE(temp_files_in(dir.path()).empty());

    // A missing folder fails to open and leaves nothing.
    auto missing = FileReplacement::open(dir / "no-folder" / "dest");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(FileReplace, FixedModeAppliesToNewAndReplacedFiles) {
    // With no umask bits the modes seen below come from the options alone.
    test::ScopedUmask umask(0);
    TempDir dir;
    const ReplaceOptions keys{.new_file_mode = 0600, .fixed_mode = 0600, .sync_folder = true};
    ASSERT_EQ(replace_with(dir / "new", "k", keys), "");
    EXPECT_EQ(stat_of(dir / "new").st_mode & 07777, 0600u);
    // Without fixed_mode an existing file keeps its mode, as the table of destinations shows; here
    // 0644 has to be narrowed to 0600.
    write_file(dir / "old", "k");
    ::chmod((dir / "old").c_str(), 0644);
    ASSERT_EQ(replace_with(dir / "old", "k", keys), "");
    EXPECT_EQ(stat_of(dir / "old").st_mode & 07777, 0600u);
}

// Runs `body` in a child process as the unprivileged user nobody; true when it returned true.
bool as_nobody(const std::function<bool()>& body) {
    // A child does the work because giving up root for all three user ids cannot be undone, and
    // the later tests still need the parent's rights.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups go first and the user last: once the user id has changed, the process may no
        // longer change its groups. Status 2 marks a failed switch, 1 a body that returned false.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0) {
            ::_exit(2);
        }
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    // A child ended by a signal has no exit status and counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileReplace, WithoutRootWritesInPlaceWhereARenameWouldLoseSomething) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // The folder gets mode 0755 next because nobody has to pass through it to reach the files.
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // A folder nobody may not add to, holding a file nobody may write.
    fs::create_directory(dir / "closed");
    write_file(dir / "closed" / "mine", "old content");
    ASSERT_EQ(::chown((dir / "closed" / "mine").c_str(), 65534, 65534), 0);
    // A folder anyone may add to, holding root's file that anyone may write: nobody cannot give a new file to root.
    fs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    write_file(dir / "open" / "roots", "old content");
    ::chmod((dir / "open" / "roots").c_str(), 0666);

    for (const fs::path& dest : {dir / "closed" / "mine", dir / "open" / "roots"}) {
        SCOPED_TRACE(dest);
        const auto before = stat_of(dest);
        // The body folds its checks into one bool, since a failed expectation inside the child
        // would not reach the parent's test result.
        EXPECT_TRUE(as_nobody([&] {
            auto file = FileReplacement::open(dest);
            return file && file->in_place() && ::write(file->fd(), "new", 3) == 3 && file->commit();
        }));
        const auto after = stat_of(dest);
        EXPECT_EQ(read_file(dest), "new");
        // The same inode proves a write in place; a renamed temporary file would have brought a
        // new one, owned by nobody.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(temp_files_in(dest.parent_path()).empty());
    }
}

}  // namespace
}  // namespace vyn
