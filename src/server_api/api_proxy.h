// The windows' road to the maker's server: every page request passes the rules of
// its window before anything is sent. A compose window may call a short fixed list
// of endpoints; a reader window may act only on its own account and on the one
// message it shows; the main window only meets the path rules of api_request.
// A refused call never reaches the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"

namespace bv {

struct AppState;

// True when one path segment names the reader window's message: the remote id
// itself or its url_encode_component form. Never for an empty segment or id, nor
// for a segment holding "..", "/", a backslash or a control character.
bool is_open_message_segment(std::string_view segment, std::string_view remote_id);

// The reader window's endpoints: POST summarize, POST one of the message actions on
// /api/mail/messages/{open id}/..., GET the assistant status and the modules.
// Method trimmed and upper-cased, route = the trimmed path before '?'; exact matches.
bool api_path_class(std::string_view method, std::string_view path, std::string_view open_remote_id);

// The compose window's endpoints, on the same normalised method and route.
bool compose_api_allowed(std::string_view method, std::string_view path);

// The summary rule of a reader window: a body object whose `messageId` is present
// and not null must name the open message, as that text or as an integer whose
// decimal form is that text. Any other body passes.
bool summary_body_allowed(const std::optional<Json>& body, std::string_view open_remote_id);

// The command's work after the window guard: the window's own rule, then the
// server-account check, then the request with method, path and body as received.
// The password lives only in this call's frame and is wiped on every way out.
// Throws bv::Error with the text for the page.
Task<Json> proxy_api_request(AppState& state, std::string_view window_label, std::string_view account_id,
                             std::string_view method, std::string_view path, std::optional<Json> body);

}  // namespace bv
