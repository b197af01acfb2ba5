// Packs one file or folder into a ZIP archive the way the agent does and prints the time taken.
// Usage: vyn_bench_compression <source> <output.zip> [deflate level]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/compression.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <source> <output.zip> [level]\n", argv[0]);
        return 2;
    }
    vyn::CompressionOptions options;
    if (argc > 3) options.level = vyn::CompressionLevel::with(static_cast<std::uint8_t>(std::atoi(argv[3])));
    const auto start = std::chrono::steady_clock::now();
    auto result = vyn::Compressor(options).compress_to_zip(argv[1], argv[2]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text().c_str());
        return 1;
    }
    std::printf("%.3f %llu %llu\n", took.count(), static_cast<unsigned long long>(result->source_size),
                static_cast<unsigned long long>(result->compressed_size));
    return 0;
}
