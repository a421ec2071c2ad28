// The page-side host object of the desktop shell's web views: a user script that
// runs before any page script in the top frame of the app's own pages. It keeps the
// invoke key in its closure, never in the page's DOM or globals.
#pragma once

#include <string>
#include <string_view>

namespace bv {

// The user script with `invoke_key` inside.
std::string webkit_host_script(std::string_view invoke_key);

// The script that hands one event record (event_record_json) to the page.
std::string event_delivery_script(std::string_view record_json);

}  // namespace bv
