// Cloud files of a server account through the native dialogs: a download streamed
// into a file the user picks, uploads streamed from the files the user picks, and
// the front end's in-memory road both ways (25 MB at most). Reader and compose
// windows reach only the few download endpoints they need.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"

namespace bv {

class Shell;
struct AppState;

// What a reader window may download: the PDF, court PDF or conversation PDF path
// of its own message below "/api/mail/messages/", with any query after it.
bool reader_download_path_allowed(std::string_view path, std::string_view remote_id);

// The save dialog ("download.bin" when the suggestion is blank); nothing when
// cancelled or not answered with a local path. Blocking.
std::optional<std::filesystem::path> choose_download_path(Shell& shell, const std::optional<std::string>& suggested,
                                                          bool german);
// The open dialog with multiple selection; the local paths in the dialog's order.
// Blocking.
std::vector<std::filesystem::path> choose_upload_files(Shell& shell, bool german);

// The upload's content type by the file's last extension, lower-cased.
std::string content_type_for_extension(const std::filesystem::path& path);

// The commands' work after the table's guards. Each throws bv::Error with the text
// for the page; the account's password lives in the call's frame and is wiped on
// every way out, also when the command is dropped.
// The byte count written, or null when the dialog was cancelled.
Task<Json> pick_and_download_space_file(Shell& shell, std::shared_ptr<AppState> state, std::string window_label,
                                        std::string account_id, std::string api_path,
                                        std::optional<std::string> suggested_name);
// {"contentType", "base64"}.
Task<Json> bv_download_base64(std::shared_ptr<AppState> state, std::string window_label, std::string account_id,
                              std::string api_path);
// The count of files uploaded (0 when cancelled).
Task<Json> pick_and_upload_space_files(Shell& shell, std::shared_ptr<AppState> state, std::string account_id,
                                       std::string space_id, std::string folder_path);
// The server's answer to the upload.
Task<Json> bv_upload_bytes_base64(std::shared_ptr<AppState> state, std::string account_id, std::string space_id,
                                  std::string remote_path, std::string content_type, std::string content_base64);

}  // namespace bv
