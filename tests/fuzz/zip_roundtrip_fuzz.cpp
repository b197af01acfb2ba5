// The agent's ZIP packing: the first byte picks the level (its low nibble, 0 storing) and the rest is a
// file's content, which packed and unpacked again comes back byte for byte.
#include <filesystem>

#include "core/compression.hpp"
#include "fuzz_support.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    if (size == 0) return 0;
    vyn::fuzz::silence_logs();
    static const vyn::test::TempDir root;
    const fs::path work = root / "work";
    const fs::path source = work / "data.bin";
    const fs::path archive = work / "data.zip";
    const fs::path out = work / "out";
    fs::create_directories(work);
    const std::string content(vyn::fuzz::as_text(data + 1, size - 1));
    vyn::test::write_file(source, content);

    vyn::CompressionOptions options;
    const unsigned level = data[0] & 0x0F;
    options.store_only = level == 0;
    options.level = vyn::CompressionLevel::with(static_cast<std::uint8_t>(level));
    const auto packed = vyn::Compressor(options).compress_to_zip(source, archive);
    if (!packed) std::fprintf(stderr, "%s\n", packed.error().text().c_str());
    vyn::fuzz::require(packed.ok(), "a file packs");
    const auto unpacked = vyn::Compressor().decompress_file(archive, out);
    if (!unpacked) std::fprintf(stderr, "%s\n", unpacked.error().text().c_str());
    vyn::fuzz::require(unpacked.ok(), "the agent's archive unpacks");
    vyn::fuzz::require(unpacked->files_extracted == 1, "the archive holds the one file");
    vyn::fuzz::require(vyn::test::read_file(out / "data.bin") == content, "the file comes back byte for byte");

    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
