#include "mail_crypto/crypto_mime.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace bv {
namespace {

struct HeaderField {
  std::string name;  // trimmed, ASCII lower case
  std::string value;
};

std::string_view without_one_line_break_at_start(std::string_view part) {
  if (part.starts_with("\r\n")) return part.substr(2);
  if (part.starts_with('\n')) return part.substr(1);
  return part;
}

std::string_view without_one_line_break_at_end(std::string_view part) {
  if (part.ends_with("\r\n")) return part.substr(0, part.size() - 2);
  if (part.ends_with('\n')) return part.substr(0, part.size() - 1);
  return part;
}

// The boundary parameter's value as written: "boundary=" found anywhere in the
// lower-cased value (lower-casing ASCII keeps every byte's position).
std::optional<std::string_view> boundary_of(std::string_view content_type) {
  constexpr std::string_view kParameter = "boundary=";
  const std::size_t at = ascii_lowercase(content_type).find(kParameter);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = content_type.substr(at + kParameter.size());
  std::string_view boundary;
  if (rest.starts_with('"')) {
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    boundary = rest.substr(1, close - 1);
  } else {
    boundary = trim_unicode_whitespace(rest.substr(0, std::min(rest.find(';'), find_unicode_whitespace(rest))));
  }
  if (boundary.empty()) return std::nullopt;
  return boundary;
}

}  // namespace

HeaderAndBody split_header_body(std::string_view entity) {
  for (std::size_t i = 0; i + 1 < entity.size(); ++i) {
    if (entity[i] == '\n' && entity[i + 1] == '\n') return {entity.substr(0, i), entity.substr(i + 2)};
    if (entity.size() - i >= 4 && entity.compare(i, 4, "\r\n\r\n") == 0) {
      return {entity.substr(0, i), entity.substr(i + 4)};
    }
  }
  return {std::string_view(), entity};
}

std::vector<std::string> find_header_value(std::string_view headers, std::string_view name) {
  const std::string text = utf8_lossy(headers);
  std::vector<std::string> out;
  HeaderField current;
  bool in_field = false;
  const auto end_field = [&] {
    if (in_field && current.name == name) out.emplace_back(trim_unicode_whitespace(current.value));
    in_field = false;
  };
  std::string_view rest = text;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (in_field) {
        current.value += ' ';
        current.value += trim_unicode_whitespace(line);
      }
    } else {
      end_field();
      if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        current.name = ascii_lowercase(trim_unicode_whitespace(line.substr(0, colon)));
        current.value = trim_unicode_whitespace(line.substr(colon + 1));
        in_field = true;
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  end_field();
  return out;
}

std::optional<std::string> content_type_of(std::string_view headers) {
  auto values = find_header_value(headers, "content-type");
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::optional<std::pair<std::string_view, std::string_view>> split_multipart_parts(std::string_view entity) {
  const HeaderAndBody split = split_header_body(entity);
  const auto content_type = content_type_of(split.headers);
  if (!content_type) return std::nullopt;
  const auto boundary = boundary_of(*content_type);
  if (!boundary) return std::nullopt;
  const std::string delimiter = "--" + std::string(*boundary);
  std::string_view body = split.body;
  if (const std::size_t close = body.find(delimiter + "--"); close != std::string_view::npos) {
    body = body.substr(0, close);
  }
  // Exactly three pieces: the preamble, which is ignored, and the two parts.
  std::string_view pieces[3];
  std::size_t count = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = body.find(delimiter, from);
    const std::string_view piece = body.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (count == 3) return std::nullopt;
    pieces[count++] = piece;
    if (at == std::string_view::npos) break;
    from = at + delimiter.size();
  }
  if (count != 3) return std::nullopt;
  const auto trimmed = [](std::string_view part) {
    return without_one_line_break_at_end(without_one_line_break_at_start(part));
  };
  return std::pair{trimmed(pieces[1]), trimmed(pieces[2])};
}

bool has_bare_lf(std::string_view bytes) {
  for (std::size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i == 0 || bytes[i - 1] != '\r') return true;
  }
  return false;
}

std::string to_crlf_line_endings(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 32);
  // Runs between bare LFs are copied whole: a large entity has few of them.
  std::size_t start = 0;
  for (std::size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    if (i != 0 && bytes[i - 1] == '\r') continue;
    out.append(bytes.substr(start, i - start)).push_back('\r');
    start = i;
  }
  out.append(bytes.substr(start));
  return out;
}

std::string two_part_entity(std::string_view content_type, std::string_view boundary, std::string_view first,
                            std::string_view second_headers, std::string_view second_body) {
  std::string out;
  out.reserve(content_type.size() + first.size() + second_headers.size() + second_body.size() +
              3 * boundary.size() + 24);
  out.append(content_type).append("\r\n\r\n--").append(boundary).append("\r\n");
  out.append(first).append("\r\n--").append(boundary).append("\r\n");
  out.append(second_headers).append(second_body).append("\r\n--").append(boundary).append("--\r\n");
  return out;
}

}  // namespace bv
