// ZIP packing: archives checked with Info-ZIP's unzip and zipinfo at every level, the hidden-part
// rule, links in the source, stop requests and cleanup after failures.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "core/compression.hpp"
#include "core/zip_builder.hpp"
#include "core/zip_tools.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::run;
using test::TempDir;
using test::text_of;
using test::unzip_names;

void write_file(const fs::path& p, const std::string& content) {
    test::write_file_in_folders(p, content);
}

// One archive entry as libarchive reads it back. The perm field holds permission bits without the
// file type, so a regular file shows 0644 and not 0100644.
struct EntryInfo {
    std::string name;
    time_t mtime;
    int perm;
};

// Lists the entries through libarchive, a reader independent of Info-ZIP's tools. An archive that
// cannot be opened gives an empty list and no error, so callers must check the size before they
// index into it.
std::vector<EntryInfo> read_entries(const fs::path& zip) {
    std::vector<EntryInfo> out;
    // libarchive converts entry names through the current locale, and names such as données.csv
    // need a UTF-8 one. uselocale switches the calling thread only, so the rest of the process
    // keeps its locale.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    locale_t old = uselocale(utf8);
    archive* a = archive_read_new();
    // The seekable reader works from the central directory at the end of the archive, which is
    // where ZIP keeps the Unix mode of an entry; the local headers lack it.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_filename(a, zip.c_str(), 8192) == ARCHIVE_OK) {
        archive_entry* e;
        // ARCHIVE_WARN still delivers a usable entry, so the loop goes on. The end of the archive
        // or a real error stops it.
        for (int rc; (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
            // The name is copied into a std::string here because the reader reuses its entry
            // object for the next header.
            out.push_back(
                {archive_entry_pathname_utf8(e), archive_entry_mtime(e), static_cast<int>(archive_entry_perm(e))});
        }
    }
    archive_read_free(a);
    // The old locale goes back in place before the new one is freed, since a locale must not be
    // freed while a thread still uses it.
    uselocale(old);
    freelocale(utf8);
    return out;
}

TEST(Compression, PacksOneFileReadableByUnzip) {
    TempDir dir;
    const fs::path src = dir / "données.csv";
    const std::string content = text_of(20000);
    write_file(src, content);
    // A fixed clock makes the packing time known, so the entry's timestamp can be compared exactly
    // at the end.
    const test::FakeClock clock;

    auto r = Compressor({}, clock).compress_file(src);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The archive lands beside the source, with .csv replaced by .zip and not appended to it.
    EXPECT_EQ(r->output_path, dir / "données.zip");
    EXPECT_EQ(r->source_size, content.size());
    EXPECT_EQ(r->file_count, 1u);
    EXPECT_EQ(r->compressed_size, fs::file_size(r->output_path));
    EXPECT_TRUE(r->size_reduced);
    // The ratio is packed size over source size, so a value below 1 means the archive is smaller.
    EXPECT_DOUBLE_EQ(r->compression_ratio, double(r->compressed_size) / double(r->source_size));
    // The archive itself is readable by its owner only (0600), although the entry inside it
    // records 0644.
    EXPECT_EQ(fs::status(r->output_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(unzip_names(r->output_path), std::vector<std::string>{"données.csv"});
    const auto verbose = run({"unzip", "-v", r->output_path});
    EXPECT_NE(verbose.text.find("Defl:N"), std::string::npos) << verbose.text;
    EXPECT_EQ(run({"unzip", "-tq", r->output_path}).status, 0);
    EXPECT_EQ(run({"unzip", "-p", r->output_path}).text, content);

    const auto entries = read_entries(r->output_path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].perm, 0644);
    // The time of packing, not the file's.
    EXPECT_EQ(entries[0].mtime, std::chrono::floor<std::chrono::seconds>(clock.wall_now()).time_since_epoch().count());
}

TEST(Compression, StoreOnlyWritesStoredEntries) {
    TempDir dir;
    write_file(dir / "a.txt", text_of(100));
    CompressionOptions options;
    options.store_only = true;
    auto r = Compressor(options).compress_to_zip(dir / "a.txt", dir / "out.zip");
    ASSERT_TRUE(r.ok()) << r.error().text();
    const auto verbose = run({"unzip", "-v", dir / "out.zip"});
    // unzip -v names the method of an entry; "Stored" here shows that deflate was bypassed, even
    // though this text would compress.
    EXPECT_NE(verbose.text.find("Stored"), std::string::npos) << verbose.text;
    EXPECT_EQ(run({"unzip", "-p", dir / "out.zip"}).text, text_of(100));
}

TEST(Compression, PacksFolderWithoutHiddenItems) {
    TempDir dir;
    const fs::path src = dir / "reports";
    write_file(src / "a.txt", "alpha");
    write_file(src / "sub" / "b.txt", "beta");
    // The name "config" has no dot. It is left out because a hidden folder takes its whole
    // contents with it.
    write_file(src / ".git" / "config", "secret");
    write_file(src / "sub" / ".cache", "skip");
    fs::create_directories(src / "empty");

    auto r = Compressor().compress_file(src);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output_path, dir / "reports.zip");
    EXPECT_EQ(r->file_count, 2u);
    // Five bytes of "alpha" and four of "beta". Hidden files add nothing to the size, and folders
    // are not counted as files.
    EXPECT_EQ(r->source_size, 9u);
    const auto names = unzip_names(r->output_path);
    // A set is used because the order of siblings in a folder walk is not fixed. The one order
    // that matters, a folder ahead of its contents, is checked separately below.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"a.txt", "sub/", "sub/b.txt", "empty/"}));
    const auto folder = std::find(names.begin(), names.end(), "sub/");
    const auto inside = std::find(names.begin(), names.end(), "sub/b.txt");
    EXPECT_LT(folder, inside);  // each folder before its contents

    const fs::path out = dir / "unzipped";
    ASSERT_EQ(run({"unzip", "-qq", "-d", out, r->output_path}).status, 0);
    EXPECT_EQ(read_file(out / "sub" / "b.txt"), "beta");
    EXPECT_TRUE(fs::is_directory(out / "empty"));

    CompressionOptions with_hidden;
    with_hidden.include_hidden = true;
    auto all = Compressor(with_hidden).compress_to_zip(src, dir / "all.zip");
    ASSERT_TRUE(all.ok());
    // The two hidden files, .git/config and sub/.cache, join the two visible ones; the folders
    // still do not count.
    EXPECT_EQ(all->file_count, 4u);
}

// Hidden parts are judged below the source only: a source inside a dotted folder, or named
// through "./", still packs its contents.
TEST(Compression, DottedSourcePathStillPacksItsContents) {
    TempDir dir;
    // Both sources have a dotted part above or at their own level, .local in one and "." in the
    // other. Inside each, .tmp must still be skipped, so exactly one file remains.
    for (const fs::path& src : {dir / ".local" / "exports", dir / "." / "plain"}) {
        write_file(src / "x.csv", "1,2");
        write_file(src / ".tmp" / "y.csv", "3,4");
        auto r = Compressor().compress_file(src);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->file_count, 1u) << src;
        EXPECT_EQ(unzip_names(r->output_path), std::vector<std::string>{"x.csv"}) << src;
    }

    write_file(dir / "rel" / "z.csv", "5,6");
    const fs::path cwd = fs::current_path();
    // The literal "./rel" only resolves from inside the temporary folder. The working directory
    // belongs to the whole process, so it is restored right after the call, before an assertion
    // can leave the test early.
    fs::current_path(dir.path());
    auto r = Compressor().compress_file("./rel");
    fs::current_path(cwd);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->file_count, 1u);
    EXPECT_EQ(unzip_names(dir / "rel.zip"), std::vector<std::string>{"z.csv"});
}

TEST(Compression, ExistingArchiveIsNeverTouched) {
    TempDir dir;
    write_file(dir / "data.csv", "a,b");
    write_file(dir / "data.zip", "the user's own file");
    // data.csv maps to data.zip, which is already there. Packing has to fail with the system's
    // "File exists" and leave the old bytes in place, so the cleanup after a failure must not
    // delete a file that packing did not create.
    auto r = Compressor().compress_file(dir / "data.csv");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CompressionError::Kind::Io);
    EXPECT_EQ(r.error().text(), "I/O error: File exists");
    EXPECT_EQ(read_file(dir / "data.zip"), "the user's own file");

    auto missing = Compressor().compress_file(dir / "nope.csv");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "File not found: " + (dir / "nope.csv").string());
}

TEST(Compression, FailedPackingRemovesItsArchive) {
    TempDir dir;
    const fs::path src = dir / "reports";
    write_file(src / "small.txt", "ok");
    write_file(src / "big.txt", std::string(100, 'x'));
    CompressionOptions limited;
    // The limit applies to single files: small.txt has 2 bytes and passes, big.txt has 100 and
    // fails. Whichever is met first, the archive begun for the folder must be gone afterwards.
    limited.max_file_size = 50;
    auto r = Compressor(limited).compress_file(src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "File too large: " + (src / "big.txt").string() + " (size: 100, max: 50)");
    EXPECT_FALSE(fs::exists(dir / "reports.zip"));

    // The next attempt is not blocked by a leftover archive.
    auto again = Compressor().compress_file(src);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->file_count, 2u);
}

TEST(Compression, LinksInSourceFolder) {
    TempDir dir;
    const fs::path src = dir / "src";
    write_file(dir / "outside" / "secret.txt", "secret");
    write_file(src / "own.txt", "own");
    fs::create_symlink(dir / "outside" / "secret.txt", src / "file-link");
    fs::create_symlink(dir / "outside", src / "dir-link");
    fs::create_symlink(dir / "missing", src / "dangling");

    // A link to a file is packed with its target's content; a link to a folder is not walked.
    auto r = Compressor().compress_to_zip(src, dir / "plain.zip");
    ASSERT_TRUE(r.ok()) << r.error().text();
    // own.txt and file-link count as files, 3 + 6 = 9 bytes. dir-link appears only as a folder
    // entry, and the dangling link gets no entry and causes no failure.
    EXPECT_EQ(r->file_count, 2u);
    EXPECT_EQ(r->source_size, 9u);
    auto names = unzip_names(dir / "plain.zip");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"own.txt", "file-link", "dir-link/"}));
    EXPECT_EQ(run({"unzip", "-p", dir / "plain.zip", "file-link"}).text, "secret");

    CompressionOptions follow;
    follow.follow_symlinks = true;
    // The path runs through dir-link, so the new link is really created in the outside folder and
    // points back to src. Following it would lead from src to outside and round again; the
    // expected names show no "loop" entry.
    fs::create_symlink(src, src / "dir-link" / "loop");  // a cycle back to the source is not walked twice
    auto f = Compressor(follow).compress_to_zip(src, dir / "follow.zip");
    ASSERT_TRUE(f.ok()) << f.error().text();
    names = unzip_names(dir / "follow.zip");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"own.txt", "file-link", "dir-link/", "dir-link/secret.txt"}));
}

// A link planted by another user is read only when its target is that user's own file; any other is
// refused loudly, never packed and never left out in silence.
TEST(Compression, LinkOfAnotherUserIsReadOnlyForItsOwnFiles) {
    // Only root may give files away, so without it the ownership set up below could not be made.
    // The test is then skipped and does not fail.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    constexpr uid_t kOther = 54321;
    TempDir dir;
    const fs::path src = dir / "src";
    write_file(src / "own.txt", "own");
    write_file(dir / "theirs.txt", "theirs");
    write_file(dir / "root-only.txt", "private");
    ASSERT_EQ(::chown((dir / "theirs.txt").c_str(), kOther, kOther), 0);
    fs::create_symlink(dir / "theirs.txt", src / "their-link");
    // lchown changes the owner of the link itself; chown would follow it and change the target
    // instead. Link and target now share one owner, the case in which reading is allowed.
    ASSERT_EQ(::lchown((src / "their-link").c_str(), kOther, kOther), 0);

    auto r = Compressor().compress_to_zip(src, dir / "ok.zip");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(run({"unzip", "-p", dir / "ok.zip", "their-link"}).text, "theirs");

    fs::create_symlink(dir / "root-only.txt", src / "planted");
    // The link belongs to the other user while root-only.txt stays with root. their-link is still
    // in the folder and passed a moment ago, so the refusal can only come from this new link.
    ASSERT_EQ(::lchown((src / "planted").c_str(), kOther, kOther), 0);
    auto refused = Compressor().compress_to_zip(src, dir / "refused.zip");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Compression failed: Symbolic link '" + (src / "planted").string() +
                                          "' points to a file of another owner; it is not followed");
    // One refused link fails the whole run, and the archive begun for it is removed with the rest.
    EXPECT_FALSE(fs::exists(dir / "refused.zip"));
}

// A stop request ends packing and leaves no partial archive behind.
TEST(Compression, StopRemovesThePartialArchive) {
    TempDir dir;
    write_file(dir / "src" / "a.txt", text_of(1000));
    std::stop_source stop;
    // The stop is requested before packing starts, so the result does not depend on timing or on
    // how fast the folder is packed.
    stop.request_stop();
    auto r = Compressor().compress_file(dir / "src", stop.get_token());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Compression failed: cancelled");
    EXPECT_FALSE(fs::exists(dir / "src.zip"));
}

TEST(Compression, PipeInSourceFolderBecomesAnEmptyEntry) {
    TempDir dir;
    write_file(dir / "src" / "a.txt", "alpha");
    ASSERT_EQ(::mkfifo((dir / "src" / "pipe").c_str(), 0600), 0);  // reading it would block forever
    auto r = Compressor().compress_to_zip(dir / "src", dir / "out.zip");
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The pipe has an entry in the archive but is not counted as a file, so the count is 1 while
    // two names are listed.
    EXPECT_EQ(r->file_count, 1u);
    auto names = unzip_names(dir / "out.zip");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.txt", "pipe"}));
}

// One set of options together with the words Info-ZIP's tools should print for it. A null subtype
// tells the zipinfo test to skip the sub-type check, as stored entries have none.
struct LevelCase {
    const char* label;
    CompressionOptions options;
    const char* method;   // as zipinfo -v names it
    const char* subtype;  // deflation sub-type, nullptr for stored entries
    const char* flag;     // Info-ZIP's short form in `unzip -v`
};

std::vector<LevelCase> level_cases() {
    // "normal" is left untouched on purpose, so its row tests the default options. Level 0 does no
    // compression and is expected to come out as "stored", just as store_only does.
    CompressionOptions fast, normal, best, custom0, store;
    fast.level = CompressionLevel::fast();
    best.level = CompressionLevel::best();
    custom0.level = CompressionLevel::with(0);
    store.store_only = true;
    store.level = CompressionLevel::best();  // no level is carried when storing
    return {{"fast", fast, "deflated", "fast", "Defl:F"},
            {"default", normal, "deflated", "normal", "Defl:N"},
            {"best", best, "deflated", "maximum", "Defl:X"},
            {"custom 0", custom0, "none (stored)", nullptr, "Stored"},
            {"store only", store, "none (stored)", nullptr, "Stored"}};
}

// Every level and store_only: the edge sizes around the 65,536-byte piece, empty files and folders,
// non-ASCII names and incompressible data all come back whole through Info-ZIP and through our reader.
TEST(Compression, ArchivesRoundTripAtEveryLevel) {
    const std::string text = text_of(5000);  // over 65,537 bytes
    // Guards the substr calls below, which would quietly return a shorter string if the text were
    // too small, and the edge sizes would go untested.
    ASSERT_GT(text.size(), 65537u);
    // 65536 bytes fill one piece exactly and 65537 leave a single byte for a second. The 300000
    // bytes of noise take four full pieces (262144) and a rest of 37856.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.txt", ""},
        {"piece.csv", text.substr(0, 65536)},
        {"piece+1.csv", text.substr(0, 65537)},
        {"noise.bin", test::incompressible(300000)},
        {"données/été.txt", "accent"},
        {"日本/報告.log", text_of(50)},
        {"a/b/c/deep.txt", "deep"},
    };
    for (const auto& c : level_cases()) {
        // Each level gets its own folder; a second out.zip in the same place would be refused
        // because the file exists.
        TempDir dir;
        const fs::path src = dir / "src";
        for (const auto& [name, content] : files) write_file(src / name, content);
        fs::create_directories(src / "empty-folder");

        auto r = Compressor(c.options).compress_to_zip(src, dir / "out.zip");
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().text();
        EXPECT_EQ(r->file_count, files.size()) << c.label;
        EXPECT_EQ(r->compressed_size, fs::file_size(dir / "out.zip")) << c.label;
        const auto test = run({"unzip", "-t", dir / "out.zip"});
        EXPECT_EQ(test.status, 0) << c.label << ": " << test.text;
        const auto verbose = run({"unzip", "-v", dir / "out.zip"});
        // The flag has to appear somewhere in the listing, not on every entry, since folders are
        // stored at any level.
        EXPECT_NE(verbose.text.find(c.flag), std::string::npos) << c.label << ": " << verbose.text;

        ASSERT_EQ(run({"unzip", "-qq", "-d", dir / "info", dir / "out.zip"}).status, 0) << c.label;
        // The archive is unpacked twice, by unzip into "info" and by Compressor into "ours", so a
        // mistake shared by our writer and reader would still show up in the first copy.
        auto back = Compressor().decompress_file(dir / "out.zip", dir / "ours");
        ASSERT_TRUE(back.ok()) << c.label << ": " << back.error().text();
        EXPECT_EQ(back->files_extracted, files.size()) << c.label;
        for (const auto& [name, content] : files) {
            EXPECT_EQ(read_file(dir / "info" / name), content) << c.label << " " << name;
            EXPECT_EQ(read_file(dir / "ours" / name), content) << c.label << " " << name;
        }
        EXPECT_TRUE(fs::is_directory(dir / "info" / "empty-folder")) << c.label;
        EXPECT_TRUE(fs::is_directory(dir / "ours" / "empty-folder")) << c.label;
    }
}

// Reads a little-endian 16-bit value, as ZIP headers store them: bytes 00 08 give 0x0800. The
// casts to unsigned char stop bytes from 0x80 up from being sign-extended and setting the high
// bits. Both at and at + 1 must lie inside the string.
std::uint16_t le16_at(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// What zipinfo reports of each entry: method and sub-type by level, Unix permissions of files and
// folders, made on Unix; the UTF-8 mark (bit 11) is read from the headers themselves.
TEST(Compression, ZipinfoShowsMethodPermissionsAndUtf8Names) {
    for (const auto& c : level_cases()) {
        TempDir dir;
        write_file(dir / "src" / "café.txt", text_of(200));
        fs::create_directories(dir / "src" / "sub");
        auto r = Compressor(c.options).compress_to_zip(dir / "src", dir / "out.zip");
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().text();
        const std::string info = run({"zipinfo", "-v", dir / "out.zip"}).text;
        const auto folder_at = info.find("sub/");
        // Only the ASCII start of "café.txt" is searched for, because how zipinfo prints the é
        // depends on its locale.
        const auto file_at = info.find("caf");
        ASSERT_NE(folder_at, std::string::npos) << info;
        ASSERT_NE(file_at, std::string::npos) << info;
        // Cuts the report at the two names, so that a line found in one part belongs to that
        // entry. Either entry may come first, hence the two cases here and for the folder.
        const std::string file_part =
            file_at < folder_at ? info.substr(file_at, folder_at - file_at) : info.substr(file_at);
        const std::string folder_part =
            folder_at < file_at ? info.substr(folder_at, file_at - folder_at) : info.substr(folder_at);

        // The run of spaces copies zipinfo's column layout and must match to the character.
        EXPECT_NE(file_part.find(std::string("compression method:                             ") + c.method),
                  std::string::npos)
            << c.label << ": " << file_part;
        if (c.subtype) {
            EXPECT_NE(file_part.find(std::string("compression sub-type (deflation):               ") + c.subtype),
                      std::string::npos)
                << c.label << ": " << file_part;
        }
        EXPECT_NE(file_part.find("Unix file attributes (100644 octal):            -rw-r--r--"), std::string::npos)
            << file_part;
        // The folder is stored at every level, even in rows where the file is deflated.
        EXPECT_NE(folder_part.find("compression method:                             none (stored)"), std::string::npos)
            << folder_part;
        EXPECT_NE(folder_part.find("Unix file attributes (040755 octal):            drwxr-xr-x"), std::string::npos)
            << folder_part;
        EXPECT_NE(info.find("file system or operating system of origin:      Unix"), std::string::npos);

        const std::string bytes = read_file(dir / "out.zip");
        std::size_t headers = 0;
        for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
            // The flags follow the signature (4 bytes) and the version needed (2 bytes) in a local
            // header, so they start at 6. A central header has a further 2-byte "made by" version
            // in front, which gives 8.
            const std::size_t flags_at = std::string(sig) == "PK\x03\x04" ? 6 : 8;
            for (auto at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 4)) {
                EXPECT_TRUE(le16_at(bytes, at + flags_at) & 0x0800) << c.label;
                ++headers;
            }
        }
        // Two entries with a local and a central header each make four. The count also guards the
        // search itself: without it, finding no signature would pass unnoticed.
        EXPECT_EQ(headers, 4u) << c.label;
        EXPECT_EQ(unzip_names(dir / "out.zip"), (std::vector<std::string>{"café.txt", "sub/"})) << c.label;
    }
}

TEST(Compression, FileOver4GiBIsRefusedAndItsArchiveRemoved) {
    TempDir dir;
    const fs::path src = dir / "huge.bin";
    {
        std::FILE* f = std::fopen(src.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // 0x100000000 is 4 GiB, one more than a 32-bit size field can hold, and the extra byte
        // puts the file clearly over.
        ASSERT_EQ(::ftruncate(fileno(f), 0x100000000LL + 1), 0);  // sparse: no disk space used
        std::fclose(f);
    }
    auto r = Compressor().compress_file(src);
    ASSERT_FALSE(r.ok());
    // The text is an I/O error and not "File too large", so the refusal comes from the ZIP size
    // limit and not from max_file_size in the default options.
    EXPECT_EQ(r.error().text(), "I/O error: Large file option has not been set");
    EXPECT_FALSE(fs::exists(dir / "huge.zip"));
}

}  // namespace
}  // namespace vyn
