#include "app/window_contexts.h"

#include "app/window_guards.h"
#include "base/error.h"
#include "storage/db.h"

namespace bv {

void WindowContextMap::record(const std::string& label, WindowContext context) {
  try {
    auto map = map_.lock();
    (*map)[label] = std::move(context);
  } catch (const Error&) {
    // Unusable lock: the window is built without a context and can touch no message.
  }
}

void WindowContextMap::remove(std::string_view label) {
  try {
    auto map = map_.lock();
    if (auto it = map->find(label); it != map->end()) map->erase(it);
  } catch (const Error&) {
  }
}

void WindowContextMap::clear() {
  try {
    map_.lock()->clear();
  } catch (const Error&) {
  }
}

std::optional<WindowContext> WindowContextMap::lookup(std::string_view label, bool german) {
  try {
    auto map = map_.lock();
    auto it = map->find(label);
    if (it == map->end()) return std::nullopt;
    return it->second;
  } catch (const Error&) {
    fail_text(pick_text(german, kContextMapLockedText));
  }
}

void check_window_message_access(std::string_view label, DatabaseState& db, WindowContextMap& contexts,
                                 std::string_view message_id) {
  if (is_main_window_label(label)) return;
  const bool german = ui_is_german(db);
  const auto context = contexts.lookup(label, german);
  if (context) {
    if (const auto* reader = std::get_if<ReaderContext>(&*context); reader && reader->message_id == message_id) return;
    if (const auto* compose = std::get_if<ComposeContext>(&*context);
        compose && compose->reply_to_message_id && *compose->reply_to_message_id == message_id) {
      return;
    }
  }
  fail_text(pick_text(german, kMessageNotAllowedText));
}

std::optional<std::string> reader_window_message_id(std::string_view label, DatabaseState& db,
                                                    WindowContextMap& contexts) {
  if (!is_reader_window_label(label)) return std::nullopt;
  const bool german = ui_is_german(db);
  const auto context = contexts.lookup(label, german);
  if (context) {
    if (const auto* reader = std::get_if<ReaderContext>(&*context)) return reader->message_id;
  }
  fail_text(pick_text(german, kNoReaderContextText));
}

ReaderMessage reader_window_message(std::string_view label, DatabaseState& db, WindowContextMap& contexts) {
  const bool german = ui_is_german(db);
  auto id = reader_window_message_id(label, db, contexts);
  if (!id) fail_text(pick_text(german, kNotAReaderWindowText));
  auto found = message_account_and_uid(db, *id);
  if (!found) fail_text(pick_text(german, kMessageNotFoundText));
  return ReaderMessage{std::move(*id), std::move(found->account_id), std::move(found->remote_uid)};
}

std::optional<MessageAccountAndUid> message_account_and_uid(DatabaseState& db, std::string_view message_id) {
  return with_connection(db, [&](sqlite::Connection& conn) -> std::optional<MessageAccountAndUid> {
    auto stmt = conn.prepare_cached("SELECT account_id, remote_uid FROM messages WHERE id = ?1");
    stmt.bind(1, message_id);
    if (!stmt.step()) return std::nullopt;
    return MessageAccountAndUid{stmt.text(0), stmt.text(1)};
  });
}

}  // namespace bv
