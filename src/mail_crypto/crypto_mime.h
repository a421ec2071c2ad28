// The small MIME routines the signature checks and the signing side share: taking a
// message apart into its header block, body, header values and the two parts of a
// multipart/signed body, and canonical CR LF line endings. They work on the bytes as
// received and never fail: a signed part must reach its check byte for byte, whatever
// its charset, or a genuine signature would read as tampered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv {

struct HeaderAndBody {
  std::string_view headers;  // without the empty line that ends it
  std::string_view body;
};

// Cut at the first LF LF or CR LF CR LF (LF LF tested first at each position). With
// neither, the header block is empty and the body is the whole input.
HeaderAndBody split_header_body(std::string_view entity);

// The values of every field named `name` (given in lower case) in order of appearance,
// folded lines joined with one space, each value trimmed. The block is read as UTF-8
// with invalid sequences replaced.
std::vector<std::string> find_header_value(std::string_view headers, std::string_view name);

// The first Content-Type value as written (not lower-cased), or nothing.
std::optional<std::string> content_type_of(std::string_view headers);

// The two parts of a two-part multipart entity, each without one leading and one
// trailing line break, as views into `entity`; nothing unless the Content-Type names a
// boundary and the body (up to its first closing delimiter) holds exactly two
// delimiters. A delimiter counts wherever it stands, not only at a line start.
std::optional<std::pair<std::string_view, std::string_view>> split_multipart_parts(std::string_view entity);

// Whether some LF has no CR before it.
bool has_bare_lf(std::string_view bytes);

// The header block, with its empty line, that makes a bare text a MIME entity.
inline constexpr std::string_view kPlainTextEntityHeader = "Content-Type: text/plain; charset=utf-8\r\n\r\n";

// A two-part multipart entity: `content_type` (the whole header line without its line
// end), an empty line, then each part after its delimiter (the second as its header
// block, ending in the empty line, and its body), the CR LF before every delimiter
// belonging to the delimiter, and the closing delimiter with CR LF. Written in one
// piece, so a large part is copied once.
std::string two_part_entity(std::string_view content_type, std::string_view boundary, std::string_view first,
                            std::string_view second_headers, std::string_view second_body);

// Every LF not preceded by CR (one at the very start included) becomes CR LF; every
// other byte, a lone CR too, is copied unchanged.
std::string to_crlf_line_endings(std::string_view bytes);

}  // namespace bv
