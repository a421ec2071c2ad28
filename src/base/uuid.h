// Random (version 4) UUIDs: the identifiers of new local rows and window labels.
#pragma once

#include <string>

namespace bv {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case.
std::string new_uuid_v4();
// The same UUID form as 32 lower-case hexadecimal digits without hyphens.
std::string new_uuid_v4_hex();

}  // namespace bv
