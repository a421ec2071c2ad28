// Video meetings in a native window of their own. The window shows foreign web
// content, so it opens only for https URLs on an account's server host or a public
// name, it gets none of the application's bridge, and every later navigation in it
// is held to the same rule.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/runtime.h"
#include "base/url.h"

namespace bv {

class Shell;
struct AppState;

// https only; the host (ASCII lower case) one of `permitted_hosts` or a public name.
// The port does not matter.
bool is_meeting_url_allowed(const UrlParts& url, const std::set<std::string>& permitted_hosts);

// The command's work after the window guard and the vault check. Throws bv::Error
// with the text for the page, or the shell's text when no window could be made.
Task<void> open_meeting_window(Shell& shell, std::shared_ptr<AppState> state, std::string url,
                               std::optional<std::string> title);

}  // namespace bv
