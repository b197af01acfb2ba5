// Archives from outside: the input as a ZIP file, unpacked the way a local destination unpacks one.
// Whatever the archive holds, nothing lands beside the output folder.
#include <filesystem>

#include "core/compression.hpp"
#include "fuzz_support.hpp"
#include "support/temp_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace fs = std::filesystem;
    vyn::fuzz::silence_logs();
    static const vyn::test::TempDir root;
    const fs::path work = root / "work";
    const fs::path archive = work / "in.zip";
    const fs::path out = work / "out";
    fs::create_directories(work);
    vyn::test::write_file(archive, std::string(vyn::fuzz::as_text(data, size)));

    (void)vyn::Compressor().decompress_file(archive, out);

    size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(root.path())) beside += entry.path() != work;
    for (const auto& entry : fs::directory_iterator(work)) beside += entry.path() != archive && entry.path() != out;
    std::error_code ec;
    fs::remove_all(work, ec);
    vyn::fuzz::require(!ec, "the unpacked files can be removed");
    vyn::fuzz::require(beside == 0, "nothing is unpacked outside the output folder");
    return 0;
}
