// UUID texts: both readers agree, and a read id printed with to_string() reads back equal.
#include "common/uuid.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = vyn::fuzz::as_text(data, size);
    const auto id = vyn::Uuid::parse(text);
    const auto explained = vyn::Uuid::parse_explained(text);
    // Past this check a set id means explained holds a value too, which the value() call below
    // relies on.
    vyn::fuzz::require(id.has_value() == explained.ok(), "parse and parse_explained agree");
    if (!id) return 0;
    vyn::fuzz::require(*id == explained.value(), "parse and parse_explained read the same id");
    const std::string printed = id->to_string();
    // 32 hex digits and 4 hyphens: 8+4+4+4+12, plus 4.
    vyn::fuzz::require(printed.size() == 36, "to_string gives 36 characters");
    const auto again = vyn::Uuid::parse(printed);
    // Ids are compared, not texts, so an input spelled unlike to_string()'s output can still pass.
    vyn::fuzz::require(again && *again == *id, "to_string reads back equal");
    return 0;
}
