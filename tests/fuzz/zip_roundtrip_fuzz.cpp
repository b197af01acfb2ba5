// The agent's ZIP packing. The first byte picks the level (its low nibble, 0 storing); with bit 4 set
// the rest is one file's content, which packed and unpacked again comes back byte for byte. Otherwise
// the rest describes a folder: entries apart by NUL, each a relative path, then 0x01 and the file's
// content ("a/b\x01text"), or a path ending in "/" for an empty folder; bit 5 packs hidden items too.
// Unpacked, the folder holds exactly the files and folders the walk may see (names as the archive
// stores them: invalid UTF-8 replaced), each file with its content.
#include <filesystem>
#include <map>
#include <set>

#include "common/text.hpp"
#include "core/compression.hpp"
#include "fuzz_support.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
    std::map<std::string, std::string> files;  // archive name -> content
    std::set<std::string> folders;
};

// libarchive hands out names marked UTF-8 in Unicode's composed form (NFC), so a name in decomposed
// form comes back as other bytes. Characters below U+0300 and U+FFFD (what replaces invalid bytes)
// never change under that form.
bool unchanged_by_composition(std::string_view name) {
    for (size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (length == 3 && name.substr(i, 3) != "\xEF\xBF\xBD") return false;
        if (length == 4 || (length == 2 && lead >= 0xCC)) return false;
        i += length;
    }
    return true;
}

// Parts of a relative path, or nothing when the file system could not hold it as such. Names the
// unpacking cleans on purpose are left out too: it drops every "..", reads "\\" as a folder separator
// and refuses a first part that looks like a drive ("C:").
std::optional<std::vector<std::string>> path_parts(const std::string& path) {
    auto parts = vyn::fuzz::split(path, '/');
    if (parts.size() > 8) return std::nullopt;
    for (const auto& part : parts) {
        // A name made valid UTF-8 can outgrow the 255 bytes a file name may have.
        const std::string stored = vyn::utf8_lossy(part);
        if (part.empty() || part == "." || stored.size() > 255 || !unchanged_by_composition(stored)) return std::nullopt;
        if (part.find("..") != std::string::npos || part.find('\\') != std::string::npos) return std::nullopt;
    }
    if (parts.front().size() >= 2 && parts.front()[1] == ':') return std::nullopt;
    return parts;
}

// The tree the archive must hold; nothing when the input is no folder the test can make.
std::optional<Tree> make_folder(const fs::path& root, std::string_view text, bool include_hidden) {
    Tree expected;
    std::set<std::string> seen;
    const auto entries = vyn::fuzz::split(text, '\0');
    if (entries.size() > 16) return std::nullopt;
    for (const auto& entry : entries) {
        const size_t mark = entry.find('\x01');
        const bool folder = mark == std::string::npos;
        std::string path = folder ? entry : entry.substr(0, mark);
        if (folder) {
            if (path.empty() || path.back() != '/') return std::nullopt;
            path.pop_back();
        }
        const auto parts = path_parts(path);
        if (!parts) return std::nullopt;
        std::error_code ec;
        fs::path on_disk = root;
        for (const auto& part : *parts) on_disk /= part;
        if (folder) {
            fs::create_directories(on_disk, ec);
        } else {
            fs::create_directories(on_disk.parent_path(), ec);
            if (!ec && fs::exists(on_disk)) return std::nullopt;  // the same file twice
            if (!ec) vyn::test::write_file(on_disk, entry.substr(mark + 1));
        }
        if (ec || !(folder ? fs::is_directory(on_disk) : fs::is_regular_file(on_disk))) return std::nullopt;

        std::string name;
        bool visible = true;
        for (size_t i = 0; i < parts->size(); ++i) {
            visible = visible && (include_hidden || (*parts)[i].front() != '.');
            name += (i ? "/" : "") + vyn::utf8_lossy((*parts)[i]);
            if (visible && (i + 1 < parts->size() || folder)) expected.folders.insert(name);
        }
        // Two files whose names read alike once made valid UTF-8 would be one entry twice.
        if (!folder && !seen.insert(name).second) return std::nullopt;
        if (visible && !folder) expected.files[name] = entry.substr(mark + 1);
    }
    for (const auto& [name, content] : expected.files) {
        if (expected.folders.contains(name)) return std::nullopt;
    }
    return expected;
}

Tree read_tree(const fs::path& root) {
    Tree found;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(item.path(), root).generic_string();
        if (item.is_directory()) {
            found.folders.insert(name);
        } else {
            found.files[name] = item.is_regular_file() ? vyn::test::read_file(item.path()) : "(not a file)";
        }
    }
    return found;
}

// For a broken property: the names on each side.
void print_tree(const char* label, const Tree& tree) {
    std::fprintf(stderr, "%s:\n", label);
    for (const auto& [name, content] : tree.files) std::fprintf(stderr, "  file '%s' (%zu bytes)\n", name.c_str(), content.size());
    for (const auto& name : tree.folders) std::fprintf(stderr, "  folder '%s'\n", name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    vyn::fuzz::silence_logs();
    static const vyn::test::TempDir root;
    const fs::path work = root / "work";
    const fs::path source = work / "data";
    const fs::path archive = work / "data.zip";
    const fs::path out = work / "out";
    std::error_code ec;
    fs::remove_all(work, ec);
    fs::create_directories(work);

    vyn::CompressionOptions options;
    const unsigned level = data[0] & 0x0F;
    options.store_only = level == 0;
    options.level = vyn::CompressionLevel::with(static_cast<std::uint8_t>(level));
    options.include_hidden = (data[0] & 0x20) != 0;
    const std::string rest(vyn::fuzz::as_text(data + 1, size - 1));

    Tree expected;
    if (data[0] & 0x10) {
        vyn::test::write_file(source, rest);
        expected.files["data"] = rest;
    } else {
        fs::create_directories(source);
        auto made = make_folder(source, rest, options.include_hidden);
        if (!made) return 0;
        expected = std::move(*made);
    }

    const auto packed = vyn::Compressor(options).compress_to_zip(source, archive);
    if (!packed) std::fprintf(stderr, "%s\n", packed.error().text().c_str());
    vyn::fuzz::require(packed.ok(), "the source packs");
    vyn::fuzz::require(packed->file_count == expected.files.size(), "every file is counted once");
    const auto unpacked = vyn::Compressor().decompress_file(archive, out);
    if (!unpacked) std::fprintf(stderr, "%s\n", unpacked.error().text().c_str());
    vyn::fuzz::require(unpacked.ok(), "the agent's archive unpacks");
    vyn::fuzz::require(unpacked->files_extracted == expected.files.size(), "every file is unpacked");
    const Tree found = read_tree(out);
    if (found.files != expected.files || found.folders != expected.folders) {
        print_tree("expected", expected);
        print_tree("unpacked", found);
    }
    vyn::fuzz::require(found.files == expected.files, "each file comes back byte for byte under its name");
    vyn::fuzz::require(found.folders == expected.folders, "each folder comes back");
    return 0;
}
