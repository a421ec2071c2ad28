// Events from the core to every open window. Emitting never fails a command: an
// event that cannot be sent is dropped with a log line.
#pragma once

#include <string_view>

#include "base/json.h"

namespace bv {

class Shell;

// Letters, digits, "-", "/", ":" and "_" only.
bool is_valid_event_name(std::string_view name);

void emit_event(Shell& shell, std::string_view name, const Json& payload = nullptr);

}  // namespace bv
