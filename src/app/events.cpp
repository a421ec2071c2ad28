#include "app/events.h"

#include <algorithm>

#include "base/error.h"
#include "base/log.h"
#include "platform/shell.h"

namespace bv {

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

void emit_event(Shell& shell, std::string_view name, const Json& payload) {
  if (!is_valid_event_name(name)) {
    logger().error("event name `{}` is not allowed; event dropped", name);
    return;
  }
  try {
    shell.emit_to_all(name, payload);
  } catch (const std::exception& e) {
    logger().warn("event {} could not be sent: {}", name, e.what());
  }
}

}  // namespace bv
