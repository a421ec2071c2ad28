// The one road out of the process for a fatal failure. The current panic hook sees
// the message first (a crash-record writer chains itself in front of the previous
// hook), then the process ends with status 101. It never returns and never unwinds.
#pragma once

#include <functional>
#include <string_view>

namespace bv {

using PanicHook = std::function<void(std::string_view message)>;

// Installs `hook` and returns the one it replaces, for the new hook to call. The
// hook present from the start writes the message and a line break to stderr.
PanicHook set_panic_hook(PanicHook hook);

// Hands `message` to the current hook, then ends the process with status 101.
[[noreturn]] void panic_exit(std::string_view message);

// From here on an exception that nobody catches (std::terminate) takes the same road,
// with the exception's message.
void route_terminate_to_panic_hook();

}  // namespace bv
