// Random (version 4) UUIDs in lower-case hyphenated text.
#pragma once

#include <string>

namespace vyn {
std::string new_uuid();
}
