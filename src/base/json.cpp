#include "base/json.h"

namespace bv {

std::string json_to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace bv
