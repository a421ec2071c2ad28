#include "platform/frontend_files.h"

#include <algorithm>

#include <brotli/decode.h>

#include "base/error.h"
#include "base/url.h"

namespace bv {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const EmbeddedFile* find_embedded_file(std::span<const EmbeddedFile> files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

std::string decompress_embedded_file(const EmbeddedFile& file) {
  std::string out(file.plain_size, '\0');
  std::size_t decoded = out.size();
  // One extra byte of room would hide a stream longer than recorded; the exact size
  // plus the result code catch both a short and a long stream.
  const auto result = BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.plain_size) {
    fail("embedded file {} is damaged", file.path);
  }
  return out;
}

std::optional<std::string_view> frontend_content_type(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  return std::nullopt;
}

std::optional<FrontendResponse> serve_frontend_path(std::span<const EmbeddedFile> files, std::string_view url_path,
                                                    std::string_view content_security_policy) {
  std::string path = percent_decode_bytes(url_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  const EmbeddedFile* file = nullptr;
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    file = find_embedded_file(files, candidate);
    if (file != nullptr) break;
  }
  if (file == nullptr) return std::nullopt;

  FrontendResponse response;
  response.served_path = std::string(file->path);
  response.content_type = std::string(frontend_content_type(file->path).value_or("application/octet-stream"));
  response.body = decompress_embedded_file(*file);
  if (ends_with(file->path, ".html")) response.content_security_policy = std::string(content_security_policy);
  return response;
}

}  // namespace bv
