#include "commands/clipboard_commands.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "app/app_state.h"
#include "app/ui_language.h"
#include "base/base64.h"
#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/shell.h"
#include "platform/user_files.h"

namespace bv {
namespace {

constexpr TextPair kUnnamedFile{"Anhang", "Attachment"};
constexpr TextPair kFallbackFileName{"anhang.bin", "attachment.bin"};
constexpr TextPair kPastedTooLarge{"Die eingefügten Dateien überschreiten zusammen 50 MB.",
                                   "The pasted files together exceed 50 MB."};
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

[[noreturn]] void fail_file_too_large(std::string_view name, bool german) {
  if (german) fail("Datei {} überschreitet das Anhang-Limit von 25 MB.", name);
  fail("File {} exceeds the 25 MB attachment limit.", name);
}

// The last path component when it is valid UTF-8; empty otherwise.
std::string_view file_name_of(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return is_valid_utf8(name) ? name : std::string_view{};
}

}  // namespace

std::optional<std::string> local_path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || ascii_lowercase(uri.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  const std::string_view rest = uri.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && ascii_lowercase(host) != "localhost") return std::nullopt;
  const std::string_view path = rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string decoded = percent_decode_bytes(path);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

std::vector<ComposeAttachment> read_clipboard_files_blocking(Shell& shell, bool german) {
  const auto uris = shell.read_clipboard_uris(kClipboardAnswerLimit);
  std::vector<ComposeAttachment> attachments;
  std::uint64_t total = 0;
  const std::size_t considered = std::min(uris.size(), kPastedEntriesLimit);
  for (std::size_t i = 0; i < considered; ++i) {
    const auto path = local_path_from_file_uri(uris[i]);
    if (!path) continue;
    std::error_code ec;
    const auto status = std::filesystem::status(*path, ec);  // follows links
    if (ec || status.type() == std::filesystem::file_type::not_found ||
        status.type() == std::filesystem::file_type::directory) {
      continue;
    }
    const std::string_view name = file_name_of(*path);
    UniqueFd fd = open_user_file(*path);
    if (!is_regular_file(fd.get())) continue;  // a FIFO, device or socket is no attachment
    const auto bytes = read_up_to_limit(fd.get(), kPastedFileLimit);
    if (bytes.size() > kPastedFileLimit) fail_file_too_large(name.empty() ? pick_text(german, kUnnamedFile) : name, german);
    if (total + bytes.size() > kPastedTotalLimit) fail_text(pick_text(german, kPastedTooLarge));
    total += bytes.size();
    attachments.push_back({name.empty() ? pick_text(german, kFallbackFileName) : std::string(name),
                           mime_type_for_file_name(*path), base64_encode(bytes)});
  }
  return attachments;
}

std::optional<std::string> read_clipboard_image_blocking(Shell& shell) {
  const auto png = shell.read_clipboard_png(kClipboardAnswerLimit);
  if (!png || png->size() < kPastedPngMin || png->size() > kPastedPngMax ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), png->begin())) {
    return std::nullopt;
  }
  return "data:image/png;base64," + base64_encode(*png);
}

Task<Json> read_clipboard_files(CommandContext& ctx) {
  auto work = [app = ctx.app] { return read_clipboard_files_blocking(app->shell(), cached_ui_is_german()); };
  auto task = await_task_result("read_clipboard_files", std::move(work));
  const auto attachments = co_await std::move(task);
  co_return Json::parse(compose_attachments_to_json(attachments));
}

Task<Json> read_clipboard_image(CommandContext& ctx) {
  auto work = [app = ctx.app] { return read_clipboard_image_blocking(app->shell()); };
  auto task = await_task_result("read_clipboard_image", std::move(work));
  const auto url = co_await std::move(task);
  co_return url ? Json(*url) : Json(nullptr);
}

}  // namespace bv
