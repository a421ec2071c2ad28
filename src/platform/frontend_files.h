// The front end compiled into the program: a table of Brotli streams by path, and
// the one lookup that both the desktop shell's app scheme and the browser test host
// serve from. It never reads the disk; a path outside the table is answered with
// the main page, never with an error page of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bv {

struct EmbeddedFile {
  std::string_view path;  // from the front end's root, with a leading slash: "/index.html"
  std::span<const std::uint8_t> brotli;
  std::size_t plain_size;
};

// The table generated from dist/ at build time, sorted by path.
std::span<const EmbeddedFile> embedded_frontend_files();

struct FrontendResponse {
  std::string served_path;  // the table entry that answered
  std::string content_type;
  std::string body;
  // Set for HTML pages only: the value of their Content-Security-Policy header.
  std::optional<std::string> content_security_policy;
};

// Serves a request path (the URL's path, without query or fragment): percent-decoded,
// one trailing slash removed, empty = index.html; then the path, path + ".html",
// path + "/index.html", and index.html are tried in turn. Nothing when even that
// fails. Decompresses anew on every call; throws bv::Error for a corrupt stream.
std::optional<FrontendResponse> serve_frontend_path(std::span<const EmbeddedFile> files, std::string_view url_path,
                                                    std::string_view content_security_policy);

// The exact entry for a normalised table path, or nullptr.
const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path);

// The file's plain bytes; throws bv::Error when the stream does not decode to
// exactly plain_size bytes.
std::string decompress_embedded_file(const EmbeddedFile& file);

// "text/html", "text/javascript", "text/css", "application/json", "image/svg+xml";
// nothing for any other extension (the table holds only these five kinds).
std::optional<std::string_view> frontend_content_type(std::string_view path);

}  // namespace bv
