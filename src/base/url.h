// URL helpers of the core: the one percent-encoder and -decoder, for page
// parameters and URL path segments, and the one URL splitter (libcurl's parser), for
// host and scheme checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

// Copies A-Z a-z 0-9 - . _ ~ and writes every other byte as "%XX" (upper-case hex).
std::string url_encode_component(std::string_view text);

// Replaces every "%XX" (either hex case) by its byte; a "%" not followed by two hex
// digits stays as it is. "+" is not touched. The result is bytes, not checked UTF-8.
std::string percent_decode_bytes(std::string_view text);

// One identifier or path placed into a request path or query value; "/" included,
// every byte outside the unreserved set is encoded. The same rule as above.
inline std::string encode_path_segment(std::string_view text) { return url_encode_component(text); }

// Every occurrence of `placeholder` (not empty) in a URL template replaced by `value`
// as it is, left to right; the inserted text is never searched again. Callers encode
// values that need it.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value);

// The text without the '/' characters at its end ("https://host/" is "https://host").
std::string_view without_trailing_slashes(std::string_view url);

// The text with the user information of its authority ("user:secret@") left out, so
// that it may be requested, shown or stored; read as a URL with or without scheme.
std::string without_user_info(std::string_view url);

// The parts of an absolute URL. `host` keeps the brackets of an IPv6 address;
// `port` is the explicit port, absent when none is given or it is the scheme's
// default (80 for http, 443 for https).
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;                  // "/" at least
  std::optional<std::string> query;  // without "?"
};

// Nothing when the text is no absolute URL with a host.
std::optional<UrlParts> parse_url_parts(std::string_view url);

// Resolves `reference` (absolute, or relative such as a Location header) against the
// absolute URL `base`; nothing when either cannot be parsed.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// An absolute URL as the parser writes it back: scheme and host in lower case, a
// default port left out, dot segments of the path resolved. Throws bv::Error whose
// message is the parser's description of the fault.
std::string normalize_url(std::string_view url);
// `reference` resolved against the absolute URL `base` and written back as
// normalize_url does. Throws bv::Error with the parser's description of the fault.
std::string resolve_url_reference(std::string_view base, std::string_view reference);

}  // namespace bv
