// Times from outside: the RFC 3339 reader. What it reads, printed with rfc3339(), reads back as the same
// instant (an instant beyond the clock's range is clamped to its end, which prints and reads back too).
#include "common/time.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = vyn::fuzz::as_text(data, size);
    if (const auto t = vyn::parse_rfc3339(text)) {
        const auto again = vyn::parse_rfc3339(vyn::rfc3339(*t));
        vyn::fuzz::require(again && *again == *t, "parse_rfc3339 reads rfc3339() of its time back");
    }
    return 0;
}
