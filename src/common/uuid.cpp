#include "common/uuid.hpp"

#include "common/uuid_value.hpp"

namespace vyn {

std::string new_uuid() { return Uuid::random().to_string(); }

}  // namespace vyn
