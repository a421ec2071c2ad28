// Files attached in the compose window as the window, the outbox and the message
// builder pass them around: name, MIME type and Base64 content, with the JSON
// form of a list of them and the one table of MIME types by file extension.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace bv {

struct ComposeAttachment {
  std::string file_name;
  std::string content_type;
  std::string content_base64;  // standard Base64 with padding, no line breaks
};

// The JSON array of the list, keys in the order fileName, contentType, contentBase64.
Json compose_attachments_json(const std::vector<ComposeAttachment>& attachments);

// The MIME type for a path's or file name's extension; "application/octet-stream"
// for unknown, missing or non-UTF-8 extensions. A hidden-file name has no extension.
std::string mime_type_for_file_name(std::string_view path);

}  // namespace bv
