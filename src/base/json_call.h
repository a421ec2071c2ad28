// How the hosts read a command call's JSON text: as the plain parser does, except
// that the objects inside record arguments keep a key given twice, so that the
// record's reader refuses it ("duplicate field `subject`") instead of one of the
// values silently winning.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace bv {

// Objects nested `record_depth` or more levels below the top value (the top value is
// level 0) keep every member as given; above that, the last of a twice-given key
// counts. Throws Json::exception as Json::parse does.
Json parse_call_json(std::string_view text, std::size_t record_depth);

// Throws bv::Error "duplicate field `{key}`" for the first key that `object` holds
// twice (only objects read by parse_call_json can).
void refuse_duplicate_fields(const Json& object);

}  // namespace bv
