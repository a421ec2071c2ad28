#include "mail/compose_attachments.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace bv {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kMimeTypes = {{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"txt", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
    {"eml", "message/rfc822"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

}  // namespace

Json compose_attachments_json(const std::vector<ComposeAttachment>& attachments) {
  Json array = Json::array();
  for (const auto& a : attachments) {
    Json object = Json::object();
    object["fileName"] = a.file_name;
    object["contentType"] = a.content_type;
    object["contentBase64"] = a.content_base64;
    array.push_back(std::move(object));
  }
  return array;
}

std::string mime_type_for_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return "application/octet-stream";
  const std::string lower = ascii_lowercase(extension);
  for (const auto& [ext, type] : kMimeTypes) {
    if (ext == lower) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace bv
