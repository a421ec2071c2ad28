// Random (version 4) UUIDs: the identifiers of new local rows and window labels.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case.
std::string new_uuid_v4();
// The same UUID form as 32 lower-case hexadecimal digits without hyphens.
std::string new_uuid_v4_hex();

// Whether `text` reads as a UUID of any version: 32 hexadecimal digits, or the
// hyphenated 8-4-4-4-12 form alone, in braces or after "urn:uuid:". Digits in either
// letter case; nothing around it.
bool is_uuid_text(std::string_view text);

}  // namespace bv
