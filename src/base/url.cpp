#include "base/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/error.h"
#include "base/text.h"

namespace bv {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

UrlHandle parse_handle(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return nullptr;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return u;
}

}  // namespace

std::string url_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string without_user_info(std::string_view url) {
  // A "://" counts as the scheme's end only before any path, query or fragment.
  const auto scheme_end = url.find("://");
  const bool has_scheme = scheme_end != std::string_view::npos && scheme_end < url.find_first_of("/?#");
  const std::size_t start = has_scheme ? scheme_end + 3 : 0;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::optional<UrlParts> parse_url_parts(std::string_view url) {
  const auto u = parse_handle(url);
  if (!u) return std::nullopt;
  UrlParts parts;
  auto scheme = get_part(u.get(), CURLUPART_SCHEME);
  auto host = get_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = ascii_lowercase(*scheme);
  parts.host = std::move(*host);
  if (const auto port = get_part(u.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size() || value > 65535) return std::nullopt;
    const bool is_default = (parts.scheme == "http" && value == 80) || (parts.scheme == "https" && value == 443);
    if (!is_default) parts.port = static_cast<std::uint16_t>(value);
  }
  parts.path = get_part(u.get(), CURLUPART_PATH).value_or("/");
  parts.query = get_part(u.get(), CURLUPART_QUERY);
  return parts;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  const auto u = parse_handle(base);
  if (!u) return std::nullopt;
  const std::string ref(reference);
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return get_part(u.get(), CURLUPART_URL);
}

namespace {

void check_url_step(CURLUcode rc) {
  if (rc != CURLUE_OK) fail_text(curl_url_strerror(rc));
}

std::string written_back(CURLU* u) {
  // Schemes and hosts compare in lower case; the parser may keep them as written.
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST}) {
    const auto value = get_part(u, part);
    if (!value) continue;
    const std::string lower = ascii_lowercase(*value);
    if (lower != *value) check_url_step(curl_url_set(u, part, lower.c_str(), CURLU_NON_SUPPORT_SCHEME));
  }
  char* value = nullptr;
  check_url_step(curl_url_get(u, CURLUPART_URL, &value, CURLU_NO_DEFAULT_PORT));
  std::string out(value);
  curl_free(value);
  return out;
}

UrlHandle new_handle() {
  UrlHandle u(curl_url());
  if (!u) fail_text(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  return u;
}

}  // namespace

std::string normalize_url(std::string_view url) {
  const auto u = new_handle();
  const std::string text(url);
  check_url_step(curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME));
  return written_back(u.get());
}

std::string resolve_url_reference(std::string_view base, std::string_view reference) {
  const auto u = new_handle();
  const std::string base_text(base);
  const std::string ref(reference);
  check_url_step(curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME));
  check_url_step(curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME));
  return written_back(u.get());
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace bv
