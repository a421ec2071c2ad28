#include "mail_crypto/locked_json.h"

#include <algorithm>
#include <cstdint>

namespace bv {
namespace {

constexpr int kMaxDepth = 64;

// A validating walk over one JSON text (RFC 8259) that only records where things are.
struct JsonWalk {
  std::string_view text;
  std::size_t at = 0;

  void blanks() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool literal(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A string; `body` is its text between the quotes, escapes undecoded.
  bool string(std::string_view* body = nullptr) {
    if (at >= text.size() || text[at] != '"') return false;
    const std::size_t start = ++at;
    while (at < text.size()) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"') {
        if (body) *body = text.substr(start, at - start);
        ++at;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++at >= text.size()) return false;
        const char e = text[at];
        if (e == 'u') {
          if (at + 4 >= text.size()) return false;
          for (int k = 1; k <= 4; ++k) {
            if (hex(text[at + k]) < 0) return false;
          }
          at += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++at;
    }
    return false;
  }
  bool number() {
    const std::size_t start = at;
    if (at < text.size() && text[at] == '-') ++at;
    auto digits = [&] {
      const std::size_t from = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      return at > from;
    };
    if (at < text.size() && text[at] == '0') {
      ++at;
    } else if (!digits()) {
      return false;
    }
    if (at < text.size() && text[at] == '.') {
      ++at;
      if (!digits()) return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      ++at;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
      if (!digits()) return false;
    }
    return at > start;
  }
  // A value; for the top-level object (depth 0) the first `name` member's string
  // body is kept, and whether the member was a text.
  bool value(int depth, std::string_view name, std::optional<std::string_view>* member) {
    if (depth > kMaxDepth) return false;
    blanks();
    if (at >= text.size()) return false;
    switch (text[at]) {
      case '{': {
        ++at;
        blanks();
        if (at < text.size() && text[at] == '}') return ++at, true;
        while (true) {
          blanks();
          std::string_view key;
          if (!string(&key)) return false;
          blanks();
          if (at >= text.size() || text[at] != ':') return false;
          ++at;
          blanks();
          const bool wanted = depth == 0 && member && !*member && key == name;
          std::string_view body;
          if (wanted && at < text.size() && text[at] == '"') {
            if (!string(&body)) return false;
            *member = body;
          } else if (!value(depth + 1, name, nullptr)) {
            return false;
          }
          blanks();
          if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
          }
          if (at < text.size() && text[at] == '}') return ++at, true;
          return false;
        }
      }
      case '[': {
        ++at;
        blanks();
        if (at < text.size() && text[at] == ']') return ++at, true;
        while (true) {
          if (!value(depth + 1, name, nullptr)) return false;
          blanks();
          if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
          }
          if (at < text.size() && text[at] == ']') return ++at, true;
          return false;
        }
      }
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
};

// Decodes a checked string body into `out` (null: only counts); the bytes written.
std::size_t decode_string(std::string_view body, std::uint8_t* out) {
  std::size_t n = 0;
  auto put = [&](std::uint32_t c) {
    std::uint8_t bytes[4];
    int count = 0;
    if (c < 0x80) {
      bytes[count++] = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
      bytes[count++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      bytes[count++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes[count++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
      bytes[count++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      bytes[count++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
      bytes[count++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
      bytes[count++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
      bytes[count++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      bytes[count++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
    if (out) std::copy(bytes, bytes + count, out + n);
    n += static_cast<std::size_t>(count);
  };
  auto unit = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | static_cast<std::uint32_t>(JsonWalk::hex(body[at + k]));
    return v;
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      if (out) out[n] = static_cast<std::uint8_t>(body[i]);
      ++n;
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': {
        std::uint32_t c = unit(i + 1);
        i += 4;
        if (c >= 0xD800 && c <= 0xDBFF && i + 6 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u') {
          const std::uint32_t low = unit(i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // an unpaired surrogate
        put(c);
        break;
      }
      default: put(static_cast<unsigned char>(e)); break;  // " \ /
    }
  }
  return n;
}

}  // namespace

std::optional<LockedBuffer> locked_json_text_member(std::string_view json, std::string_view name) {
  JsonWalk walk{json};
  std::optional<std::string_view> member;
  if (!walk.value(0, name, &member)) return std::nullopt;
  walk.blanks();
  if (walk.at != json.size()) return std::nullopt;
  if (!member) return LockedBuffer();
  LockedBuffer out(decode_string(*member, nullptr));
  decode_string(*member, out.bytes().data());
  return out;
}

}  // namespace bv
