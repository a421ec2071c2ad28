#include "imap/imap_parser.h"

#include <charconv>
#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "base/utf8.h"

namespace bv {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Decimal digits to an unsigned 64-bit value; absent when empty, not all digits or too large.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::size_t line_end_length(std::string_view line) {
  if (line.ends_with("\r\n")) return 2;
  if (line.ends_with("\n")) return 1;
  return 0;
}

// Reads the tokens of one response; positions past the end read as NUL.
class TokenReader {
 public:
  explicit TokenReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool consume_word(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }
  void skip_spaces() {
    while (peek() == ' ') ++pos_;
  }

  // A run of characters that ends at a blank, a parenthesis, a quote or a line end.
  std::string_view atom() {
    const std::size_t start = pos_;
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n') break;
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  // A quoted string with its escapes undone; absent when it does not close.
  std::optional<std::string> quoted() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    while (!at_end()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\r' || c == '\n') return std::nullopt;
      if (c == '\\') {
        if (at_end()) return std::nullopt;
        out += text_[pos_++];
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }

  // "{n}" CR LF and n bytes; absent when malformed or cut short.
  std::optional<std::string> literal() {
    const std::size_t start = pos_;
    consume('~');
    if (!consume('{')) {
      pos_ = start;
      return std::nullopt;
    }
    const std::size_t digits = pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    auto size = parse_u64(text_.substr(digits, pos_ - digits));
    consume('+');
    if (!size || !consume('}')) return std::nullopt;
    if (!consume_word("\r\n") && !consume('\n')) return std::nullopt;
    if (*size > text_.size() - pos_) return std::nullopt;
    std::string out(text_.substr(pos_, static_cast<std::size_t>(*size)));
    pos_ += static_cast<std::size_t>(*size);
    return out;
  }

  // An atom, a quoted string or a literal; `nil` is set for the atom NIL.
  std::optional<std::string> string_value(bool& nil) {
    nil = false;
    if (peek() == '"') return quoted();
    if (peek() == '{' || peek() == '~') return literal();
    std::string_view a = atom();
    if (a.empty()) return std::nullopt;
    nil = ascii_iequals(a, "NIL");
    return std::string(a);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',' || c == '/') return 63;
  return -1;
}

constexpr std::string_view kModifiedBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// "&", the run's UTF-16BE bytes in modified Base64 without padding, "-".
void flush_utf7_run(std::string& out, std::vector<char16_t>& run) {
  if (run.empty()) return;
  out += '&';
  std::uint32_t acc = 0;
  int bits = 0;
  for (char16_t unit : run) {
    for (const unsigned byte : {static_cast<unsigned>(unit >> 8), static_cast<unsigned>(unit & 0xFF)}) {
      acc = (acc << 8) | byte;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kModifiedBase64[(acc >> bits) & 0x3F];
      }
    }
  }
  if (bits > 0) out += kModifiedBase64[(acc << (6 - bits)) & 0x3F];
  out += '-';
  run.clear();
}

// The code point that starts at `at` in well-formed UTF-8; `at` moves past it.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return cp;
}

// The UTF-8 text of a modified-Base64 run of UTF-16BE; absent when any part is invalid.
std::optional<std::string> decode_utf7_run(std::string_view run) {
  if (run.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-zero padding bits
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string quote_imap_string(std::string_view text) {
  if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    fail_text("Ungültige Steuerzeichen in IMAP-Parameter abgelehnt");
  }
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

bool imap_value_needs_literal(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 127) return true;
  }
  return false;
}

std::string imap_tag(std::uint32_t counter) { return fmt::format("A{:04}", counter); }

std::optional<std::uint64_t> imap_trailing_literal_size(std::string_view line) {
  const std::size_t eol = line_end_length(line);
  if (eol == 0) return std::nullopt;
  std::string_view body = line.substr(0, line.size() - eol);
  if (!body.ends_with('}')) return std::nullopt;
  body.remove_suffix(1);
  if (body.ends_with('+')) body.remove_suffix(1);
  const std::size_t open = body.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  return parse_u64(body.substr(open + 1));
}

bool ImapResponseFramer::starts_response(std::string_view line) {
  const bool starts = !continued_;
  std::string_view rest = line;
  if (continued_ && literal_left_ > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, rest.size()));
    literal_left_ -= take;
    rest.remove_prefix(take);
    if (literal_left_ > 0) return starts;
  }
  if (auto size = imap_trailing_literal_size(rest)) {
    literal_left_ = *size;
    continued_ = true;
    return starts;
  }
  // A literal that ended together with its line leaves the response open.
  continued_ = continued_ && rest.empty();
  return starts;
}

std::vector<std::string> imap_join_responses(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  ImapResponseFramer framer;
  for (const std::string& line : lines) {
    if (framer.starts_response(line) || out.empty()) out.emplace_back();
    out.back() += line;
  }
  return out;
}

std::optional<ImapListEntry> parse_imap_list_response(std::string_view response) {
  TokenReader r(response);
  if (!r.consume_word("* LIST ")) return std::nullopt;
  r.skip_spaces();
  if (!r.consume('(')) return std::nullopt;
  ImapListEntry entry;
  for (;;) {
    r.skip_spaces();
    if (r.consume(')')) break;
    std::string_view flag = r.atom();
    if (flag.empty()) return std::nullopt;
    entry.flags.push_back(ascii_lowercase(flag));
  }
  r.skip_spaces();
  bool nil = false;
  auto delimiter = r.string_value(nil);
  if (!delimiter) return std::nullopt;
  if (!nil && !delimiter->empty()) entry.delimiter = std::move(*delimiter);
  r.skip_spaces();
  auto mailbox = r.string_value(nil);
  if (!mailbox) return std::nullopt;
  entry.mailbox = std::move(*mailbox);
  return entry;
}

std::optional<std::uint64_t> parse_imap_exists(std::string_view line) {
  if (!line.starts_with("* ")) return std::nullopt;
  std::string_view rest = line.substr(2);
  std::string_view words[2];
  for (auto& word : words) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && !is_ascii_space(rest[n])) ++n;
    word = rest.substr(0, n);
    rest.remove_prefix(n);
  }
  if (!ascii_iequals(words[1], "EXISTS")) return std::nullopt;
  std::string_view digits = words[0];
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return parse_u64(digits);
}

std::optional<std::uint32_t> parse_imap_uidvalidity(std::string_view line) {
  constexpr std::string_view kCode = "[UIDVALIDITY ";
  if (line.size() < 5 || !ascii_iequals(line.substr(0, 5), "* OK ")) return std::nullopt;
  std::string_view rest = trim_ascii(line.substr(5));
  if (rest.size() < kCode.size() || !ascii_iequals(rest.substr(0, kCode.size()), kCode)) return std::nullopt;
  rest.remove_prefix(kCode.size());
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto value = parse_u64(rest.substr(0, close));
  if (!value || *value == 0 || *value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

namespace {

// The last word of the response code `code` ("[COPYUID ", any ASCII case) in `text`,
// when it is one UID.
std::optional<std::string> last_uid_of_code(std::string_view text, std::string_view code) {
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i + code.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, code.size()), code)) {
      at = i + code.size();
      break;
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at);
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  rest = rest.substr(0, close);
  const std::size_t last_space = rest.rfind(' ');
  if (last_space == std::string_view::npos) return std::nullopt;
  const std::string_view uid = rest.substr(last_space + 1);
  const auto value = parse_u64(uid);
  if (!value || *value == 0 || *value > 0xFFFFFFFFu) return std::nullopt;
  return std::string(uid);
}

}  // namespace

// <uidvalidity> <source set> <target set>: only a lone target UID names one message.
std::optional<std::string> parse_imap_copyuid_target(std::string_view text) {
  return last_uid_of_code(text, "[COPYUID ");
}

// <uidvalidity> <uid>; a server appending several messages at once would send a set.
std::optional<std::string> parse_imap_appenduid(std::string_view text) {
  return last_uid_of_code(text, "[APPENDUID ");
}

std::vector<std::string> parse_imap_search(const std::vector<std::string>& lines) {
  constexpr std::string_view kPrefix = "* SEARCH";
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    const std::string_view text = trim_ascii(line);
    if (text.size() < kPrefix.size() || !ascii_iequals(text.substr(0, kPrefix.size()), kPrefix)) continue;
    std::string_view rest = text.substr(kPrefix.size());
    if (!rest.empty() && rest.front() != ' ') continue;
    while (!rest.empty()) {
      rest = trim_ascii(rest);
      const std::size_t end = std::min(rest.find(' '), rest.size());
      if (end > 0 && parse_u64(rest.substr(0, end))) out.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
  return out;
}

std::vector<std::string> imap_uid_sets(const std::vector<std::string>& uids, std::size_t max_set_bytes) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(uids.size());
  for (const std::string& uid : uids) {
    if (uid.empty() || uid.size() > 20) continue;
    const auto value = parse_u64(uid);
    // A UID is a non-zero 32-bit number; a set cannot name anything else.
    if (value && *value != 0 && *value <= 0xFFFFFFFFu) numbers.push_back(*value);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<std::string> sets;
  std::string current;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    const std::string run = i == j ? fmt::format("{}", numbers[i]) : fmt::format("{}:{}", numbers[i], numbers[j]);
    if (!current.empty() && current.size() + 1 + run.size() > max_set_bytes) {
      sets.push_back(std::move(current));
      current.clear();
    }
    if (!current.empty()) current += ',';
    current += run;
    i = j + 1;
  }
  if (!current.empty()) sets.push_back(std::move(current));
  return sets;
}

std::string encode_imap_utf7(std::string_view name) {
  const std::string text = utf8_lossy(name);
  std::string out;
  std::vector<char16_t> run;
  for (std::size_t at = 0; at < text.size();) {
    const char32_t cp = next_code_point(text, at);
    if (cp >= 0x20 && cp <= 0x7E) {
      flush_utf7_run(out, run);
      out += cp == '&' ? std::string_view("&-") : std::string_view(&text[at - 1], 1);
    } else if (cp > 0xFFFF) {
      run.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      run.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      run.push_back(static_cast<char16_t>(cp));
    }
  }
  flush_utf7_run(out, run);
  return out;
}

std::vector<std::string> parse_imap_capabilities(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    std::string_view rest = trim_ascii(line);
    constexpr std::string_view prefix = "* CAPABILITY ";
    if (rest.size() < prefix.size() || !ascii_iequals(rest.substr(0, prefix.size()), prefix)) continue;
    rest.remove_prefix(prefix.size());
    while (!rest.empty()) {
      const std::size_t blank = rest.find(' ');
      const std::string_view word = rest.substr(0, blank);
      if (!word.empty()) names.emplace_back(word);
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
  }
  return names;
}

std::string decode_imap_utf7(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (c == '&') {
      const std::size_t dash = name.find('-', i + 1);
      if (dash == std::string_view::npos) {
        out += '&';
        ++i;
        continue;
      }
      if (dash == i + 1) {
        out += '&';
      } else if (auto text = decode_utf7_run(name.substr(i + 1, dash - i - 1))) {
        out += *text;
      } else {
        out.append(name.substr(i, dash - i + 1));
      }
      i = dash + 1;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    // Names are text already: a well-formed UTF-8 sequence stays as it is, a stray
    // byte is read as its Latin-1 character.
    std::size_t n = 1;
    while (n < 4 && i + n < name.size() && (static_cast<unsigned char>(name[i + n]) & 0xC0) == 0x80) ++n;
    for (; n > 1; --n) {
      if (is_valid_utf8(name.substr(i, n))) break;
    }
    if (n > 1) {
      out.append(name.substr(i, n));
      i += n;
    } else {
      append_utf8(out, static_cast<unsigned char>(c));
      ++i;
    }
  }
  return out;
}

}  // namespace bv
