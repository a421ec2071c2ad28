#include "server_api/cloud_files.h"

#include <algorithm>
#include <array>

#include "app/app_state.h"
#include "app/ui_language.h"
#include "app/window_contexts.h"
#include "app/window_guards.h"
#include "base/base64.h"
#include "base/control_chars.h"
#include "base/error.h"
#include "base/text.h"
#include "net/http_session_pool.h"
#include "platform/shell.h"
#include "server_api/api_proxy.h"
#include "server_api/api_request.h"
#include "server_api/api_transfer.h"
#include "store/accounts.h"

namespace bv {
namespace {

constexpr TextPair kDownloadTitle{"Datei herunterladen", "Download File"};
constexpr TextPair kUploadTitle{"Dateien in Cloud Drive hochladen", "Upload Files to Cloud Drive"};
constexpr TextPair kUnreadableNameFallback{"datei.bin", "file.bin"};
constexpr TextPair kOtherAccountText{"Download für ein anderes Konto ist aus dem Lese-Fenster nicht zulässig.",
                                     "Downloads for another account are not allowed from the reader window."};
constexpr TextPair kReaderRefusedText{"Dieser Download-Endpunkt ist aus dem Lese-Fenster nicht zulässig.",
                                      "This download endpoint is not allowed from the reader window."};
constexpr TextPair kComposeRefusedText{"Dieser Download-Endpunkt ist aus dem Verfassen-Fenster nicht zulässig.",
                                       "This download endpoint is not allowed from the compose window."};
constexpr TextPair kDropTooLargeText{
    "Drag-and-Drop-Upload überschreitet 25 MB. Bitte den Datei-Auswahldialog verwenden.",
    "Drag-and-drop upload exceeds 25 MB. Please use the file picker dialog."};
constexpr TextPair kInvalidBase64Text{"Ungültige Base64-Dateidaten.", "Invalid Base64 file data."};

constexpr std::string_view kMessagesPrefix = "/api/mail/messages/";
constexpr std::string_view kComposeDownload = "/api/files/download";
// The Base64 length a little above that of kApiTransferCap bytes (34,952,536): for
// well-formed input the byte limit decides.
constexpr std::size_t kBase64TextLimit = 34'952'549;

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array<ExtensionType, 18> kUploadTypes{{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"", "application/octet-stream"},
}};

std::string_view route_of(std::string_view path) { return trim_unicode_whitespace(path.substr(0, path.find('?'))); }

HttpSessionPool& pool_of(AppState& state) {
  if (!state.http_pool) fail_text("the HTTP clients are not set up");
  return *state.http_pool;
}

// A reader window only for its own account and its message's PDF paths.
void check_reader_download(AppState& state, std::string_view window_label, std::string_view account_id,
                           std::string_view api_path, bool german) {
  const ReaderMessage open = reader_window_message(window_label, *state.db, *state.window_contexts);
  if (account_id != open.account_id) fail_text(pick_text(german, kOtherAccountText));
  if (!reader_download_path_allowed(api_path, open.remote_uid)) fail_text(pick_text(german, kReaderRefusedText));
}

// The folder without surrounding blanks and without any "/" at either end.
std::string_view upload_folder(std::string_view folder_path) {
  std::string_view folder = trim_unicode_whitespace(folder_path);
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

}  // namespace

bool reader_download_path_allowed(std::string_view path, std::string_view remote_id) {
  const std::string_view route = route_of(path);
  if (route.find("..") != std::string_view::npos || route.find('\\') != std::string_view::npos ||
      has_control_character(route)) {
    return false;
  }
  if (!route.starts_with(kMessagesPrefix)) return false;
  std::vector<std::string_view> pieces;
  std::string_view rest = route.substr(kMessagesPrefix.size());
  for (;;) {
    const auto slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const bool shape = (pieces.size() == 2 && (pieces[1] == "pdf" || pieces[1] == "court-pdf")) ||
                     (pieces.size() == 3 && pieces[1] == "conversation" && pieces[2] == "pdf");
  return shape && is_open_message_segment(pieces[0], remote_id);
}

std::optional<std::filesystem::path> choose_download_path(Shell& shell, const std::optional<std::string>& suggested,
                                                          bool german) {
  // Only the last segment: the save dialog reads a "/" in its name field as a folder.
  std::string proposed = suggested.value_or("");
  if (const auto cut = proposed.find_last_of("/\\"); cut != std::string::npos) proposed.erase(0, cut + 1);
  const std::string_view bare = trim_unicode_whitespace(proposed);
  if (bare.empty() || bare == "." || bare == "..") proposed = "download.bin";
  const auto chosen = shell.pick_save_file(pick_text(german, kDownloadTitle), proposed, {});
  if (!chosen || chosen->empty() || chosen->front() != '/') return std::nullopt;
  return std::filesystem::path(*chosen);
}

std::vector<std::filesystem::path> choose_upload_files(Shell& shell, bool german) {
  std::vector<std::filesystem::path> out;
  for (const std::string& chosen : shell.pick_open_files(pick_text(german, kUploadTitle), {}, true)) {
    if (!chosen.empty() && chosen.front() == '/') out.emplace_back(chosen);
  }
  return out;
}

std::string content_type_for_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string extension;
  if (dot != std::string::npos && dot != 0 && is_valid_utf8(name)) extension = ascii_lowercase(name.substr(dot + 1));
  const auto found = std::find_if(kUploadTypes.begin(), kUploadTypes.end() - 1,
                                  [&](const ExtensionType& e) { return e.extension == extension; });
  return std::string(found->type);
}

Task<Json> pick_and_download_space_file(Shell& shell, std::shared_ptr<AppState> state, std::string window_label,
                                        std::string account_id, std::string api_path,
                                        std::optional<std::string> suggested_name) {
  const bool german = ui_is_german(*state->db);
  // Other windows than main were refused by the table's guard already.
  if (is_reader_window_label(window_label)) check_reader_download(*state, window_label, account_id, api_path, german);
  // Owned by this frame: its destruction wipes the password, also when the command is dropped.
  const OnlineServerAccount online = require_online_server_account(*state, account_id);
  auto choose = [&shell, suggested_name, german] { return choose_download_path(shell, suggested_name, german); };
  const auto target = co_await await_task_result("choose_download_path", std::move(choose));
  if (!target) co_return Json(nullptr);
  auto download = api_download_to_file(pool_of(*state), online.account, online.password, api_path, *target);
  co_return Json(co_await std::move(download));
}

Task<Json> bv_download_base64(std::shared_ptr<AppState> state, std::string window_label, std::string account_id,
                              std::string api_path) {
  const bool german = ui_is_german(*state->db);
  if (is_compose_window_label(window_label) && route_of(api_path) != kComposeDownload) {
    fail_text(pick_text(german, kComposeRefusedText));
  }
  const OnlineServerAccount online = require_online_server_account(*state, account_id);
  auto download = api_download_bytes(pool_of(*state), online.account, online.password, std::string_view(api_path));
  const DownloadedBytes downloaded = co_await std::move(download);
  co_return Json{{"contentType", downloaded.content_type}, {"base64", base64_encode(downloaded.bytes)}};
}

Task<Json> pick_and_upload_space_files(Shell& shell, std::shared_ptr<AppState> state, std::string account_id,
                                       std::string space_id, std::string folder_path) {
  const OnlineServerAccount online = require_online_server_account(*state, account_id);
  const bool german = ui_is_german(*state->db);
  auto choose = [&shell, german] { return choose_upload_files(shell, german); };
  const auto files = co_await await_task_result("choose_upload_files", std::move(choose));
  const std::string folder(upload_folder(folder_path));
  std::uint64_t uploaded = 0;
  for (const std::filesystem::path& file : files) {
    const std::string final_name = file.filename().string();
    const std::string name = is_valid_utf8(final_name) ? final_name : pick_text(german, kUnreadableNameFallback);
    const std::string remote_path = folder.empty() ? "/" + name : "/" + folder + "/" + name;
    const std::string content_type = content_type_for_extension(file);
    auto upload = api_upload_local_file(pool_of(*state), online.account, online.password, space_id, remote_path,
                                        content_type, file);
    co_await std::move(upload);
    ++uploaded;
  }
  co_return Json(uploaded);
}

Task<Json> bv_upload_bytes_base64(std::shared_ptr<AppState> state, std::string account_id, std::string space_id,
                                  std::string remote_path, std::string content_type, std::string content_base64) {
  const OnlineServerAccount online = require_online_server_account(*state, account_id);
  const bool german = ui_is_german(*state->db);
  const std::string_view text = trim_unicode_whitespace(content_base64);
  // Judged by its length before any decoding.
  if (text.size() > kBase64TextLimit) fail_text(pick_text(german, kDropTooLargeText));
  auto decoded = base64_decode(text);
  if (!decoded) fail_text(pick_text(german, kInvalidBase64Text));
  if (decoded->size() > kApiTransferCap) fail_text(pick_text(german, kDropTooLargeText));
  std::string content(decoded->begin(), decoded->end());
  decoded.reset();
  auto upload = api_upload_file(pool_of(*state), online.account, online.password, space_id, remote_path,
                                content_type, std::move(content));
  co_return co_await std::move(upload);
}

}  // namespace bv
