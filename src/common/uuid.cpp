#include "common/uuid.hpp"

#include <uuid/uuid.h>

namespace vyn {

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

}  // namespace vyn
