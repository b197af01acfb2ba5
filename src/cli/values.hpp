// Conversion of one option value from its raw argument into the option's kind, with the usage error's wording.
#pragma once

#include <string>
#include <string_view>

#include "cli/grammar.hpp"
#include "cli/match_value.hpp"
#include "common/result.hpp"

namespace vyn::cli {

// Fails with the error message (without "error: ") that names the value and the option.
Result<MatchValue, std::string> convert_value(const OptionSpec& option, std::string_view raw);

// "a value is required for '--config <CONFIG>' but none was supplied"
std::string missing_value_message(const OptionSpec& option);

// "unexpected value 'yes' for '--daemon' found; no more were expected", for an option that takes no value.
std::string unexpected_value_message(std::string_view raw, std::string_view option_display);

}  // namespace vyn::cli
