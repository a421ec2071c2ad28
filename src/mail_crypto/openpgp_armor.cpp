#include "mail_crypto/openpgp_armor.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/base64.h"
#include "base/error.h"
#include "base/secret.h"

namespace bv {
namespace {

constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineChars = 64;
constexpr std::size_t kLineBytes = kLineChars / 4 * 3;

struct Line {
  std::string_view text;  // without its line end and trailing blanks
  std::size_t next = 0;   // where the following line starts
};

Line line_at(std::string_view text, std::size_t pos) {
  const std::size_t end = text.find('\n', pos);
  const std::size_t stop = end == std::string_view::npos ? text.size() : end;
  std::string_view line = text.substr(pos, stop - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, end == std::string_view::npos ? text.size() : end + 1};
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

namespace {

// The CRC of each byte value, so a large message takes one step per byte, not eight.
constexpr std::array<std::uint32_t, 256> kCrc24Table = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000u) crc ^= 0x1864CFBu;
    }
    table[b] = crc & 0xFFFFFFu;
  }
  return table;
}();

}  // namespace

std::uint32_t armor_crc24(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t crc = 0xB704CEu;
  for (const std::uint8_t b : bytes) crc = ((crc << 8) ^ kCrc24Table[((crc >> 16) ^ b) & 0xFF]) & 0xFFFFFFu;
  return crc;
}

Dearmored dearmor(std::string_view text) {
  std::size_t pos = 0;
  std::string kind;
  while (pos < text.size()) {
    const Line line = line_at(text, pos);
    pos = line.next;
    const std::string_view begin = "-----BEGIN ";
    if (line.text.starts_with(begin) && line.text.size() >= begin.size() + kDashes.size() &&
        line.text.ends_with(kDashes)) {
      kind = std::string(line.text.substr(begin.size(), line.text.size() - begin.size() - kDashes.size()));
      break;
    }
  }
  if (kind.empty()) fail("no armour block found");

  // Header lines ("Key: value") run up to the first empty line; a producer that
  // writes no headers may leave out that line as well.
  const std::size_t body_start = [&] {
    std::size_t at = pos;
    while (at < text.size()) {
      const Line line = line_at(text, at);
      if (line.text.empty()) return line.next;
      if (line.text.find(':') == std::string_view::npos) return at;
      at = line.next;
    }
    return at;
  }();

  std::size_t base64_chars = 0;
  std::optional<std::string_view> crc_text;
  bool ended = false;
  const std::string end_line = "-----END " + kind + "-----";
  std::size_t body_end = body_start;
  for (std::size_t at = body_start; at < text.size();) {
    const Line line = line_at(text, at);
    if (line.text.starts_with(kDashes)) {
      if (line.text != end_line) fail("armour block \"{}\" ends with a wrong END line", kind);
      ended = true;
      break;
    }
    if (line.text.starts_with('=') && line.text.size() == 5) {
      crc_text = line.text.substr(1);
    } else if (crc_text) {
      fail("armour text after the checksum line");
    } else {
      if (!std::all_of(line.text.begin(), line.text.end(), is_base64_char)) fail("armour body is not Base64");
      base64_chars += line.text.size();
    }
    at = line.next;
    body_end = at;
  }
  if (!ended) fail("armour block \"{}\" has no END line", kind);

  // The body's lines joined in locked pages: the Base64 of a secret key is as secret
  // as the key.
  LockedBuffer joined(base64_chars);
  std::size_t filled = 0;
  for (std::size_t at = body_start; at < body_end;) {
    const Line line = line_at(text, at);
    if (line.text.starts_with('=') && line.text.size() == 5) break;
    std::copy(line.text.begin(), line.text.end(), joined.chars().begin() + static_cast<std::ptrdiff_t>(filled));
    filled += line.text.size();
    at = line.next;
  }
  const auto size = base64_decoded_size(joined.text());
  if (!size) fail("armour body has a wrong length");
  LockedBuffer data(*size);
  if (!base64_decode_into(joined.text(), data.bytes())) fail("armour body is not Base64");
  if (crc_text) {
    std::array<std::uint8_t, 3> crc{};
    if (!base64_decode_into(*crc_text, crc)) fail("armour checksum line is not Base64");
    const std::uint32_t expected = (std::uint32_t{crc[0]} << 16) | (std::uint32_t{crc[1]} << 8) | crc[2];
    if (armor_crc24(data.bytes()) != expected) fail("armour checksum mismatch");
  }
  return Dearmored{std::move(kind), std::move(data)};
}

std::size_t armored_size(std::string_view kind, std::size_t size) noexcept {
  const std::size_t lines = (size + kLineBytes - 1) / kLineBytes;
  const std::size_t begin = 11 + kind.size() + 5 + 1;  // "-----BEGIN " kind "-----" LF
  const std::size_t end = 9 + kind.size() + 5 + 1;
  return begin + 1 + base64_encoded_size(size) + lines + 6 + end;
}

void write_armor(std::string_view kind, std::span<const std::uint8_t> bytes, std::span<char> out) {
  if (out.size() != armored_size(kind, bytes.size())) throw std::length_error("armour buffer of the wrong size");
  std::size_t at = 0;
  const auto put = [&](std::string_view s) {
    std::copy(s.begin(), s.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += s.size();
  };
  put("-----BEGIN ");
  put(kind);
  put("-----\n\n");
  for (std::size_t i = 0; i < bytes.size(); i += kLineBytes) {
    const auto chunk = bytes.subspan(i, std::min(kLineBytes, bytes.size() - i));
    at += base64_encode_into(chunk, out.subspan(at));
    put("\n");
  }
  const std::uint32_t crc = armor_crc24(bytes);
  const std::array<std::uint8_t, 3> crc_bytes{static_cast<std::uint8_t>(crc >> 16),
                                              static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  put("=");
  at += base64_encode_into(crc_bytes, out.subspan(at));
  put("\n-----END ");
  put(kind);
  put("-----\n");
}

std::string armor(std::string_view kind, std::span<const std::uint8_t> bytes) {
  std::string out(armored_size(kind, bytes.size()), '\0');
  write_armor(kind, bytes, out);
  return out;
}

}  // namespace bv
