// libcurl is opened on first use (dlopen) rather than linked, so that commands that never speak
// HTTP or FTP do not pay for loading it and its two dozen dependencies at start-up.
#pragma once

#include <optional>
#include <string>

namespace vyn::curl {

// Loads libcurl if not yet tried; nullopt once it is usable, else
// "libcurl could not be loaded: <loader's reason>".
std::optional<std::string> load_error();

}  // namespace vyn::curl
