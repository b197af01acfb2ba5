// Times from outside: the RFC 3339 reader and the stored run times' reader. What either reads, printed
// with rfc3339(), reads back as the same instant.
#include "common/time.hpp"
#include "fuzz_support.hpp"
#include "jobs/stored_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = vyn::fuzz::as_text(data, size);
    if (const auto t = vyn::parse_rfc3339(text)) {
        const auto again = vyn::parse_rfc3339(vyn::rfc3339(*t));
        vyn::fuzz::require(again && *again == *t, "parse_rfc3339 reads rfc3339() of its time back");
    }
    if (const auto t = vyn::parse_stored_time(text)) {
        const auto again = vyn::parse_stored_time(vyn::rfc3339(*t));
        vyn::fuzz::require(again && *again == *t, "parse_stored_time reads rfc3339() of its time back");
    }
    return 0;
}
