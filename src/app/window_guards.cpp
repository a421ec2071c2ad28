#include "app/window_guards.h"

#include "app/window_contexts.h"
#include "base/error.h"

namespace bv {

bool is_main_window_label(std::string_view label) { return label == "main"; }
bool is_compose_window_label(std::string_view label) { return label.starts_with("compose-"); }
bool is_reader_window_label(std::string_view label) { return label.starts_with("reader-"); }

std::optional<std::string> require_main_window(std::string_view label) {
  if (is_main_window_label(label)) return std::nullopt;
  return pick_text(cached_ui_is_german(), kRestrictedWindowText);
}

std::optional<std::string> require_main_or_compose_window(std::string_view label) {
  if (is_main_window_label(label) || is_compose_window_label(label)) return std::nullopt;
  return pick_text(cached_ui_is_german(), kRestrictedWindowText);
}

std::optional<std::string> require_app_window(std::string_view label) {
  if (is_main_window_label(label) || is_compose_window_label(label) || is_reader_window_label(label)) {
    return std::nullopt;
  }
  return pick_text(cached_ui_is_german(), kExternalWindowText);
}

}  // namespace bv

namespace bv {

void require_main_or_reader_of_message(std::string_view label, DatabaseState& db, WindowContextMap& contexts,
                                       std::string_view message_id) {
  if (is_main_window_label(label)) return;
  if (is_reader_window_label(label)) {
    check_window_message_access(label, db, contexts, message_id);
    return;
  }
  fail_text(pick_text(ui_is_german(db), kRestrictedWindowText));
}

std::optional<std::string> folder_list_scope(std::string_view label, DatabaseState& db, WindowContextMap& contexts,
                                             const std::optional<std::string>& requested_account_id) {
  const bool german = ui_is_german(db);
  if (is_main_window_label(label)) return requested_account_id;
  if (is_reader_window_label(label)) {
    auto reader = reader_window_message(label, db, contexts);
    if (!requested_account_id || *requested_account_id == reader.account_id) return reader.account_id;
    fail_text(pick_text(german, kFoldersOfAnotherAccountText));
  }
  fail_text(pick_text(german, kRestrictedWindowText));
}

std::optional<std::string> snooze_list_scope(std::string_view label, DatabaseState& db, WindowContextMap& contexts) {
  const bool german = ui_is_german(db);
  if (is_main_window_label(label)) return std::nullopt;
  if (is_reader_window_label(label)) {
    return reader_window_message_id(label, db, contexts);
  }
  fail_text(pick_text(german, kRestrictedWindowText));
}

}  // namespace bv
