// ZIP packing and unpacking: archives checked with Info-ZIP's unzip, crafted archives for other
// methods and hostile names, planted links, the hidden-part rule and cleanup after failures.
#include "core/compression.hpp"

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

#include "core/zip_builder.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Writes a file, creating its folders.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    test::write_file(p, content);
}

struct Output {
    int status;
    std::string text;
};

// Info-ZIP prints non-ASCII names as "#U00e9" escapes unless its locale is UTF-8.
Output run(const std::string& cmd) {
    Output out{-1, {}};
    FILE* p = ::popen(("LC_ALL=C.UTF-8 " + cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    out.status = ::pclose(p);
    return out;
}

std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

// Entry names as Info-ZIP lists them, in archive order.
std::vector<std::string> unzip_names(const fs::path& zip) {
    const auto out = run("unzip -Z1 " + q(zip));
    std::vector<std::string> names;
    size_t start = 0;
    while (start < out.text.size()) {
        auto nl = out.text.find('\n', start);
        if (nl == std::string::npos) nl = out.text.size();
        if (nl > start) names.push_back(out.text.substr(start, nl - start));
        start = nl + 1;
    }
    return names;
}

struct EntryInfo {
    std::string name;
    time_t mtime;
    int perm;
};

std::vector<EntryInfo> read_entries(const fs::path& zip) {
    std::vector<EntryInfo> out;
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    locale_t old = uselocale(utf8);
    archive* a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_filename(a, zip.c_str(), 8192) == ARCHIVE_OK) {
        archive_entry* e;
        for (int rc; (rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
            out.push_back(
                {archive_entry_pathname_utf8(e), archive_entry_mtime(e), static_cast<int>(archive_entry_perm(e))});
        }
    }
    archive_read_free(a);
    uselocale(old);
    freelocale(utf8);
    return out;
}

std::string text_of(int lines) {
    std::string s;
    for (int i = 0; i < lines; ++i) s += "line " + std::to_string(i) + ",value," + std::to_string(i * 7 % 13) + "\n";
    return s;
}

std::string packed_with(const char* tool, const fs::path& dir, const std::string& plain) {
    const fs::path in = dir / "plain.bin";
    write_file(in, plain);
    const auto out = run(std::string(tool) + " -c " + q(in));
    EXPECT_EQ(out.status, 0) << tool << ": " << out.text;
    return out.text;
}

TEST(Compression, DecisionHelpersAndTexts) {
    const std::vector<std::pair<const char*, double>> ratios = {
        {"report.pdf", 1.0}, {"notes.TXT", 0.6},     {"data.json", 0.3},  {"/in/README", 0.6},
        {"a.tar.gz", 1.0},   {"photo.JPG", 0.6},     {".bashrc", 0.6},    {"/x/.cfg.log", 0.3},
        {"dir/", 0.6},       {"/in/\xff.\xfe", 0.6}, {"/in/a.zip/", 1.0}, {"video.mp4", 1.0},
    };
    for (const auto& [path, ratio] : ratios) EXPECT_EQ(estimate_compression_ratio(path), ratio) << path;
    EXPECT_TRUE(promises_gain(0.6));
    EXPECT_FALSE(promises_gain(1.0));

    const std::vector<std::pair<const char*, const char*>> archives = {
        {"data.csv", "data.zip"},           {"/in/archive.tar.gz", "/in/archive.tar.zip"},
        {"/in/reports", "/in/reports.zip"}, {"/in/reports/", "/in/reports.zip"},
        {"/in/.hidden", "/in/.hidden.zip"}, {"/in/a.b/c", "/in/a.b/c.zip"},
    };
    for (const auto& [src, zip] : archives) EXPECT_EQ(compressed_path(src), fs::path(zip)) << src;

    EXPECT_EQ(CompressionLevel::fast().deflate_level(), 1);
    EXPECT_EQ(CompressionLevel::normal().deflate_level(), 6);
    EXPECT_EQ(CompressionLevel::best().deflate_level(), 9);
    EXPECT_EQ(CompressionLevel::with(12).deflate_level(), 9);
    EXPECT_EQ(CompressionLevel::with(4).deflate_level(), 4);
    const std::vector<std::pair<std::optional<std::uint8_t>, int>> levels = {
        {1, 1}, {2, 1}, {3, 1}, {7, 9}, {8, 9}, {9, 9}, {0, 6}, {5, 6}, {12, 6}, {std::nullopt, 6}};
    for (const auto& [job, level] : levels) EXPECT_EQ(level_for_job(job).deflate_level(), level);

    EXPECT_FALSE(compression_enabled("none"));
    EXPECT_FALSE(compression_enabled("NONE"));
    EXPECT_FALSE(compression_enabled("None"));
    EXPECT_TRUE(compression_enabled(""));
    EXPECT_TRUE(compression_enabled("zip"));
    EXPECT_TRUE(compression_enabled(" none"));

    CompressionResult r;
    r.source_size = 1000;
    r.compressed_size = 296;
    EXPECT_EQ(reduction_percent(r), 70u);
    r.compressed_size = 1200;
    EXPECT_EQ(reduction_percent(r), 0u);
    r.source_size = 0;
    EXPECT_EQ(reduction_percent(r), 0u);

    EXPECT_EQ(CompressionError::io(EEXIST).text(), "I/O error: File exists");
    EXPECT_EQ(CompressionError::zip("bad").text(), "ZIP error: bad");
    EXPECT_EQ(CompressionError::file_not_found("/in/\xff.csv").text(), "File not found: /in/\xEF\xBF\xBD.csv");
    EXPECT_EQ(CompressionError::file_too_large("/in/big", 10, 5).text(), "File too large: /in/big (size: 10, max: 5)");
    EXPECT_EQ(CompressionError::directory_traversal("/x").text(), "Directory traversal detected: /x");
    EXPECT_EQ(CompressionError::failed("Failed to open file 3: x").text(),
              "Compression failed: Failed to open file 3: x");
}

TEST(Compression, PacksOneFileReadableByUnzip) {
    TempDir dir;
    const fs::path src = dir / "données.csv";
    const std::string content = text_of(20000);
    write_file(src, content);
    const time_t before = ::time(nullptr);

    auto r = Compressor().compress_file(src);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output_path, dir / "données.zip");
    EXPECT_EQ(r->source_size, content.size());
    EXPECT_EQ(r->file_count, 1u);
    EXPECT_EQ(r->compressed_size, fs::file_size(r->output_path));
    EXPECT_TRUE(r->size_reduced);
    EXPECT_DOUBLE_EQ(r->compression_ratio, double(r->compressed_size) / double(r->source_size));
    EXPECT_EQ(fs::status(r->output_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(unzip_names(r->output_path), std::vector<std::string>{"données.csv"});
    const auto verbose = run("unzip -v " + q(r->output_path));
    EXPECT_NE(verbose.text.find("Defl:N"), std::string::npos) << verbose.text;
    EXPECT_EQ(run("unzip -tq " + q(r->output_path)).status, 0);
    EXPECT_EQ(run("unzip -p " + q(r->output_path)).text, content);

    const auto entries = read_entries(r->output_path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].perm, 0644);
    EXPECT_GE(entries[0].mtime + 2, before);  // the time of packing, not the file's
}

TEST(Compression, StoreOnlyWritesStoredEntries) {
    TempDir dir;
    write_file(dir / "a.txt", text_of(100));
    CompressionOptions options;
    options.store_only = true;
    auto r = Compressor(options).compress_to_zip(dir / "a.txt", dir / "out.zip");
    ASSERT_TRUE(r.ok()) << r.error().text();
    const auto verbose = run("unzip -v " + q(dir / "out.zip"));
    EXPECT_NE(verbose.text.find("Stored"), std::string::npos) << verbose.text;
    EXPECT_EQ(run("unzip -p " + q(dir / "out.zip")).text, text_of(100));
}

TEST(Compression, PacksFolderWithoutHiddenItems) {
    TempDir dir;
    const fs::path src = dir / "reports";
    write_file(src / "a.txt", "alpha");
    write_file(src / "sub" / "b.txt", "beta");
    write_file(src / ".git" / "config", "secret");
    write_file(src / "sub" / ".cache", "skip");
    fs::create_directories(src / "empty");

    auto r = Compressor().compress_file(src);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output_path, dir / "reports.zip");
    EXPECT_EQ(r->file_count, 2u);
    EXPECT_EQ(r->source_size, 9u);
    const auto names = unzip_names(r->output_path);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"a.txt", "sub/", "sub/b.txt", "empty/"}));
    const auto folder = std::find(names.begin(), names.end(), "sub/");
    const auto inside = std::find(names.begin(), names.end(), "sub/b.txt");
    EXPECT_LT(folder, inside);  // each folder before its contents

    const fs::path out = dir / "unzipped";
    ASSERT_EQ(run("unzip -qq -d " + q(out) + " " + q(r->output_path)).status, 0);
    EXPECT_EQ(read_file(out / "sub" / "b.txt"), "beta");
    EXPECT_TRUE(fs::is_directory(out / "empty"));

    CompressionOptions with_hidden;
    with_hidden.include_hidden = true;
    auto all = Compressor(with_hidden).compress_to_zip(src, dir / "all.zip");
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->file_count, 4u);
}

// Hidden parts are judged below the source only: a source inside a dotted folder, or named
// through "./", still packs its contents.
TEST(Compression, DottedSourcePathStillPacksItsContents) {
    TempDir dir;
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
    EXPECT_EQ(r->file_count, 2u);
    EXPECT_EQ(r->source_size, 9u);
    auto names = unzip_names(dir / "plain.zip");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"own.txt", "file-link", "dir-link/"}));
    EXPECT_EQ(run("unzip -p " + q(dir / "plain.zip") + " file-link").text, "secret");

    CompressionOptions follow;
    follow.follow_symlinks = true;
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
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    constexpr uid_t kOther = 54321;
    TempDir dir;
    const fs::path src = dir / "src";
    write_file(src / "own.txt", "own");
    write_file(dir / "theirs.txt", "theirs");
    write_file(dir / "root-only.txt", "private");
    ASSERT_EQ(::chown((dir / "theirs.txt").c_str(), kOther, kOther), 0);
    fs::create_symlink(dir / "theirs.txt", src / "their-link");
    ASSERT_EQ(::lchown((src / "their-link").c_str(), kOther, kOther), 0);

    auto r = Compressor().compress_to_zip(src, dir / "ok.zip");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(run("unzip -p " + q(dir / "ok.zip") + " their-link").text, "theirs");

    fs::create_symlink(dir / "root-only.txt", src / "planted");
    ASSERT_EQ(::lchown((src / "planted").c_str(), kOther, kOther), 0);
    auto refused = Compressor().compress_to_zip(src, dir / "refused.zip");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "Compression failed: Symbolic link '" + (src / "planted").string() +
                                          "' points to a file of another owner; it is not followed");
    EXPECT_FALSE(fs::exists(dir / "refused.zip"));
}

// A stop request ends packing and leaves no partial archive behind.
TEST(Compression, StopRemovesThePartialArchive) {
    TempDir dir;
    write_file(dir / "src" / "a.txt", text_of(1000));
    std::stop_source stop;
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
    EXPECT_EQ(r->file_count, 1u);
    auto names = unzip_names(dir / "out.zip");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"a.txt", "pipe"}));
}

struct LevelCase {
    const char* label;
    CompressionOptions options;
    const char* method;   // as zipinfo -v names it
    const char* subtype;  // deflation sub-type, nullptr for stored entries
    const char* flag;     // Info-ZIP's short form in `unzip -v`
};

std::vector<LevelCase> level_cases() {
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
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty.txt", ""},
        {"piece.csv", text_of(100000).substr(0, 65536)},
        {"piece+1.csv", text_of(100000).substr(0, 65537)},
        {"noise.bin", test::incompressible(300000)},
        {"données/été.txt", "accent"},
        {"日本/報告.log", text_of(50)},
        {"a/b/c/deep.txt", "deep"},
    };
    for (const auto& c : level_cases()) {
        TempDir dir;
        const fs::path src = dir / "src";
        for (const auto& [name, content] : files) write_file(src / name, content);
        fs::create_directories(src / "empty-folder");

        auto r = Compressor(c.options).compress_to_zip(src, dir / "out.zip");
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().text();
        EXPECT_EQ(r->file_count, files.size()) << c.label;
        EXPECT_EQ(r->compressed_size, fs::file_size(dir / "out.zip")) << c.label;
        const auto test = run("unzip -t " + q(dir / "out.zip"));
        EXPECT_EQ(test.status, 0) << c.label << ": " << test.text;
        const auto verbose = run("unzip -v " + q(dir / "out.zip"));
        EXPECT_NE(verbose.text.find(c.flag), std::string::npos) << c.label << ": " << verbose.text;

        ASSERT_EQ(run("unzip -qq -d " + q(dir / "info") + " " + q(dir / "out.zip")).status, 0) << c.label;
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
        const std::string info = run("zipinfo -v " + q(dir / "out.zip")).text;
        const auto folder_at = info.find("sub/");
        const auto file_at = info.find("caf");
        ASSERT_NE(folder_at, std::string::npos) << info;
        ASSERT_NE(file_at, std::string::npos) << info;
        const std::string file_part =
            file_at < folder_at ? info.substr(file_at, folder_at - file_at) : info.substr(file_at);
        const std::string folder_part =
            folder_at < file_at ? info.substr(folder_at, file_at - folder_at) : info.substr(folder_at);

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
        EXPECT_NE(folder_part.find("compression method:                             none (stored)"), std::string::npos)
            << folder_part;
        EXPECT_NE(folder_part.find("Unix file attributes (040755 octal):            drwxr-xr-x"), std::string::npos)
            << folder_part;
        EXPECT_NE(info.find("file system or operating system of origin:      Unix"), std::string::npos);

        const std::string bytes = read_file(dir / "out.zip");
        std::size_t headers = 0;
        for (const char* sig : {"PK\x03\x04", "PK\x01\x02"}) {
            const std::size_t flags_at = std::string(sig) == "PK\x03\x04" ? 6 : 8;
            for (auto at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 4)) {
                EXPECT_TRUE(le16_at(bytes, at + flags_at) & 0x0800) << c.label;
                ++headers;
            }
        }
        EXPECT_EQ(headers, 4u) << c.label;
        EXPECT_EQ(unzip_names(dir / "out.zip"), (std::vector<std::string>{"café.txt", "sub/"})) << c.label;
    }
}

// More entries than the end record's 16-bit count: the archive still lists and unpacks them all.
TEST(Compression, ManyEntriesBeyondTheEndRecordCount) {
    TempDir dir;
    const fs::path src = dir / "src";
    constexpr int kFolders = 66;
    constexpr int kPerFolder = 1000;
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = src / ("f" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kPerFolder; ++i) test::write_file(folder / std::to_string(i), "");
    }
    test::write_file(src / "f0" / "last.txt", "the end");
    auto r = Compressor().compress_to_zip(src, dir / "many.zip");
    ASSERT_TRUE(r.ok()) << r.error().text();
    const std::uint64_t entries = kFolders * kPerFolder + kFolders + 1;
    EXPECT_GT(entries, 0xFFFFu);
    EXPECT_EQ(r->file_count, entries - kFolders);
    const auto test = run("unzip -tq " + q(dir / "many.zip"));
    EXPECT_EQ(test.status, 0) << test.text;
    EXPECT_EQ(unzip_names(dir / "many.zip").size(), entries);
    auto back = Compressor().decompress_file(dir / "many.zip", dir / "out");
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->files_extracted, entries - kFolders);
    EXPECT_EQ(read_file(dir / "out" / "f0" / "last.txt"), "the end");
}

TEST(Decompression, UnpacksBesideTheArchiveByDefault) {
    TempDir dir;
    write_file(dir / "src" / "a.txt", text_of(3000));
    write_file(dir / "src" / "sub" / "b.txt", "beta");
    write_file(dir / "src" / "sub" / "é.txt", "accent");
    fs::create_directories(dir / "src" / "empty");
    ASSERT_TRUE(Compressor().compress_to_zip(dir / "src", dir / "report.csv").ok());
    const std::string archive_bytes = read_file(dir / "report.csv");
    write_file(dir / "report" / "a.txt", "old content, longer than nothing at all");

    auto r = Compressor().decompress_file(dir / "report.csv");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output_dir, dir / "report");
    EXPECT_EQ(r->files_extracted, 3u);
    EXPECT_EQ(r->bytes_extracted, text_of(3000).size() + 4 + 6);
    EXPECT_EQ(r->archive_size, archive_bytes.size());
    EXPECT_EQ(read_file(dir / "report" / "a.txt"), text_of(3000));  // overwritten
    EXPECT_EQ(read_file(dir / "report" / "sub" / "b.txt"), "beta");
    EXPECT_EQ(read_file(dir / "report" / "sub" / "é.txt"), "accent");
    EXPECT_TRUE(fs::is_directory(dir / "report" / "empty"));
    EXPECT_EQ(read_file(dir / "report.csv"), archive_bytes);

    auto missing = Compressor().decompress_file(dir / "none.zip");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), CompressionError::Kind::FileNotFound);

    write_file(dir / "notzip.zip", "plain text, no archive");
    auto garbage = Compressor().decompress_file(dir / "notzip.zip");
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().kind(), CompressionError::Kind::Zip) << garbage.error().text();
    test::ZipBuilder damaged;
    damaged.add("a.txt", "alpha");
    std::string bytes = damaged.finish();
    bytes[bytes.find("PK\x01\x02") + 2] = 'X';  // break the central directory
    write_file(dir / "damaged.zip", bytes);
    auto broken = Compressor().decompress_file(dir / "damaged.zip");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), CompressionError::Kind::Zip) << broken.error().text();

    // Without an extension the default folder is the archive itself, which is no folder.
    ASSERT_TRUE(Compressor().compress_to_zip(dir / "src" / "a.txt", dir / "noext").ok());
    auto noext = Compressor().decompress_file(dir / "noext");
    ASSERT_FALSE(noext.ok());
    EXPECT_EQ(noext.error().kind(), CompressionError::Kind::Io);
}

TEST(Decompression, ReadsBzip2XzAndZstdEntries) {
    TempDir dir;
    const std::string plain = text_of(5000);
    test::ZipBuilder zip;
    zip.add("b.txt", plain, test::ZipBuilder::kBzip2, packed_with("bzip2", dir.path(), plain));
    zip.add("x.txt", plain, test::ZipBuilder::kXz, packed_with("xz", dir.path(), plain));
    zip.add("z.txt", plain, test::ZipBuilder::kZstd, packed_with("zstd -q", dir.path(), plain));
    zip.add("s.txt", "stored");
    write_file(dir / "methods.zip", zip.finish());

    auto r = Compressor().decompress_file(dir / "methods.zip", dir / "out");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->files_extracted, 4u);
    for (const char* name : {"b.txt", "x.txt", "z.txt"}) EXPECT_EQ(read_file(dir / "out" / name), plain) << name;
    EXPECT_EQ(read_file(dir / "out" / "s.txt"), "stored");
}

TEST(Decompression, EntryThatCannotBeOpenedFailsWithItsIndex) {
    TempDir dir;
    test::ZipBuilder zip;
    for (const char* name : {"0.txt", "1.txt", "2.txt"}) zip.add(name, "fine");
    zip.add("3.txt", "data", 97, "????");  // a method no reader knows
    write_file(dir / "bad.zip", zip.finish());
    auto r = Compressor().decompress_file(dir / "bad.zip", dir / "out");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CompressionError::Kind::Failed);
    EXPECT_EQ(r.error().text().rfind("Compression failed: Failed to open file 3: ", 0), 0u) << r.error().text();
    EXPECT_FALSE(fs::exists(dir / "out" / "3.txt"));
}

TEST(Decompression, HostileNamesNeverLeaveTheOutputFolder) {
    struct Case {
        const char* stored;
        const char* refused_as;  // nullptr: written
        const char* written_at;
    };
    const std::vector<Case> cases = {
        {"../x.txt", "/x.txt", nullptr},
        {"..\\..\\x.txt", "//x.txt", nullptr},
        {"/etc/x", "/etc/x", nullptr},
        {"C:/x", "C:/x", nullptr},
        {"c:x", "c:x", nullptr},
        {"a/../b.txt", nullptr, "a/b.txt"},
        {"a..b.txt", nullptr, "ab.txt"},
        {"a/....//./c.txt", nullptr, "a/c.txt"},
        {"....//c.txt", "//c.txt", nullptr},
        {"d\\e.txt", nullptr, "d/e.txt"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        test::ZipBuilder zip;
        zip.add(c.stored, "payload");
        write_file(dir / "in.zip", zip.finish());
        const fs::path out = dir / "deep" / "out";
        auto r = Compressor().decompress_file(dir / "in.zip", out);
        if (c.refused_as) {
            ASSERT_FALSE(r.ok()) << c.stored;
            EXPECT_EQ(r.error().text(), std::string("Directory traversal detected: ") + c.refused_as);
        } else {
            ASSERT_TRUE(r.ok()) << c.stored << ": " << (r.ok() ? "" : r.error().text());
            EXPECT_EQ(read_file(out / c.written_at), "payload") << c.stored;
        }
        // Nothing lands beside the output folder.
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(dir / "deep")) beside.push_back(e.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"out"}) << c.stored;
        EXPECT_FALSE(fs::exists(dir / "x.txt"));
    }
}

TEST(Decompression, PlantedLinksCannotRedirectWrites) {
    TempDir dir;
    const fs::path out = dir / "out";
    const fs::path outside = dir / "outside";
    fs::create_directories(out);
    write_file(outside / "victim.txt", "original");
    fs::create_symlink(outside, out / "linkdir");
    fs::create_symlink(outside / "victim.txt", out / "victim.txt");
    ASSERT_EQ(::mkfifo((out / "pipe.txt").c_str(), 0600), 0);  // must not hang the unpacking

    for (const char* name : {"linkdir/new.txt", "victim.txt", "linkdir/", "pipe.txt"}) {
        test::ZipBuilder zip;
        zip.add(name, "attacker");
        write_file(dir / "in.zip", zip.finish());
        auto r = Compressor().decompress_file(dir / "in.zip", out);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().kind(), CompressionError::Kind::Io) << name;
    }
    EXPECT_EQ(read_file(outside / "victim.txt"), "original");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));

    // A link stored in the archive becomes a plain file holding its target, so a later entry
    // cannot go through it.
    test::ZipBuilder zip;
    zip.add("s", outside.string(), test::ZipBuilder::kStored, {}, 0120777);
    zip.add("s/new.txt", "attacker");
    write_file(dir / "links.zip", zip.finish());
    auto r = Compressor().decompress_file(dir / "links.zip", dir / "out2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CompressionError::Kind::Io);
    EXPECT_FALSE(fs::is_symlink(dir / "out2" / "s"));
    EXPECT_EQ(read_file(dir / "out2" / "s"), outside.string());
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

TEST(Compression, FileOver4GiBIsRefusedAndItsArchiveRemoved) {
    TempDir dir;
    const fs::path src = dir / "huge.bin";
    {
        std::FILE* f = std::fopen(src.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(fileno(f), 0x100000000LL + 1), 0);  // sparse: no disk space used
        std::fclose(f);
    }
    auto r = Compressor().compress_file(src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "I/O error: Large file option has not been set");
    EXPECT_FALSE(fs::exists(dir / "huge.zip"));
}

}  // namespace
}  // namespace vyn
