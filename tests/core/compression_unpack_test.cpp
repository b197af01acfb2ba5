// ZIP unpacking: other methods, damaged archives, hostile names and planted links, crafted byte by
// byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/compression.hpp"
#include "core/zip_builder.hpp"
#include "core/zip_tools.hpp"
#include "support/temp_dir.hpp"

namespace vyn {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::run;
using test::TempDir;
using test::text_of;
using test::unzip_names;

// Builds ZIP archives in temporary folders, unpacks them with Compressor and compares the counts,
// the files on disk and the error kinds. Ordinary archives come from compress_to_zip; those that
// need a special method, name or mode are assembled by test::ZipBuilder, whose finished bytes go
// to disk through write_file before decompress_file reads them. Where a refusal is expected, the
// tests also look outside the output folder to see that nothing was written there.
void write_file(const fs::path& p, const std::string& content) {
    test::write_file_in_folders(p, content);
}

// Compresses the text with a command-line tool, which -c makes write to standard output, and
// returns that output as the raw data of a ZIP entry. The tool must be installed; a non-zero
// status is recorded as a test failure but the captured text is still returned.
std::string packed_with(std::vector<std::string> tool, const fs::path& dir, const std::string& plain) {
    const fs::path in = dir / "plain.bin";
    write_file(in, plain);
    tool.push_back("-c");
    tool.push_back(in);
    const auto out = run(tool);
    EXPECT_EQ(out.status, 0) << tool[0] << ": " << out.text;
    return out.text;
}

// A folder with nothing to pack gives an archive that is its end record alone, which libarchive does
// not take for a ZIP. It unpacks to nothing; an end record that announces entries still fails.
TEST(Decompression, ArchiveWithoutEntriesUnpacksToNothing) {
    TempDir dir;
    // The only file lies in a folder whose name starts with a dot, which packing passes over, so
    // the archive gets no entries.
    write_file(dir / "src" / ".cache" / "x", "hidden");
    auto packed = Compressor().compress_to_zip(dir / "src", dir / "empty.zip");
    ASSERT_TRUE(packed.ok()) << packed.error().text();
    EXPECT_EQ(read_file(dir / "empty.zip").size(), 22u);

    auto r = Compressor().decompress_file(dir / "empty.zip", dir / "out");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->files_extracted, 0u);
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    std::string with_comment = read_file(dir / "empty.zip");
    // Offset 20 of the end record is the low byte of the comment length. It must match the two
    // bytes of "hi" added behind the record.
    with_comment[20] = 2;
    write_file(dir / "commented.zip", with_comment + "hi");
    EXPECT_TRUE(Compressor().decompress_file(dir / "commented.zip", dir / "out2").ok());

    std::string announcing = read_file(dir / "empty.zip");
    // Offsets 8 and 10 are the low bytes of the entry counts, for this disk and in total. Both now
    // promise one entry although no central directory exists, so this must be an error and not an
    // empty result.
    announcing[8] = announcing[10] = 1;
    write_file(dir / "announcing.zip", announcing);
    auto bad = Compressor().decompress_file(dir / "announcing.zip", dir / "out3");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), CompressionError::Kind::Zip);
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
    // The three regular files count; the folder named empty is created but not counted.
    EXPECT_EQ(r->files_extracted, 3u);
    // 4 bytes for "beta" and 6 for "accent" come on top of the long text.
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
    // This signature opens a central directory record. Changing its third byte leaves the local
    // header, the data and the end record intact, so the damage is in the directory alone.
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

// Each packed entry carries the output of the matching tool under its own method number, so a
// reader that ignored the method would give back compressed bytes. The stored entry shows that
// methods can be mixed in one archive.
TEST(Decompression, ReadsBzip2XzAndZstdEntries) {
    TempDir dir;
    const std::string plain = text_of(5000);
    test::ZipBuilder zip;
    zip.add("b.txt", plain, test::ZipBuilder::kBzip2, packed_with({"bzip2"}, dir.path(), plain));
    zip.add("x.txt", plain, test::ZipBuilder::kXz, packed_with({"xz"}, dir.path(), plain));
    zip.add("z.txt", plain, test::ZipBuilder::kZstd, packed_with({"zstd", "-q"}, dir.path(), plain));
    zip.add("s.txt", "stored");
    write_file(dir / "methods.zip", zip.finish());

    auto r = Compressor().decompress_file(dir / "methods.zip", dir / "out");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->files_extracted, 4u);
    for (const char* name : {"b.txt", "x.txt", "z.txt"}) EXPECT_EQ(read_file(dir / "out" / name), plain) << name;
    EXPECT_EQ(read_file(dir / "out" / "s.txt"), "stored");
}

// Entries are counted from zero, so the fourth one, 3.txt, is reported as file 3. The three before
// it are readable, and the comparison stops at the colon because the rest is the reader's own
// wording.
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
    // One of the two results is set for each name: the cleaned name quoted in the refusal, or the
    // path below the output folder where the payload must appear.
    struct Case {
        const char* stored;
        const char* refused_as;  // nullptr: written
        const char* written_at;
    };
    // Backslashes count as slashes and ".." is cut out even inside a name; what then starts with a
    // slash or a drive letter is refused. So "..\\..\\x.txt" ends as "//x.txt" and is refused,
    // while "a..b.txt" is written as "ab.txt".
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
        // Two levels below the temporary folder, one step up would land in deep, which is listed
        // below, and two steps up would land at x.txt in dir, which is checked as well.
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
        // The list must hold exactly "out", so the output folder is expected to exist even when
        // the name was refused.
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

    // These cover a path through a linked folder, a linked file as the target, a folder entry
    // where a link stands, and a FIFO, whose opening for writing could block as nobody reads it.
    // Each must end as an I/O error.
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
    // Mode 0120777 marks the entry as a symbolic link; its content is the link's target, here the
    // outside folder.
    zip.add("s", outside.string(), test::ZipBuilder::kStored, {}, 0120777);
    zip.add("s/new.txt", "attacker");
    write_file(dir / "links.zip", zip.finish());
    auto r = Compressor().decompress_file(dir / "links.zip", dir / "out2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), CompressionError::Kind::Io);
    EXPECT_FALSE(fs::is_symlink(dir / "out2" / "s"));
    // The first entry stays on disk although the second one failed: "s" is a regular file, so no
    // folder can be made at that path for new.txt.
    EXPECT_EQ(read_file(dir / "out2" / "s"), outside.string());
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
}

}  // namespace
}  // namespace vyn
