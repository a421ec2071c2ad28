#include "sync/attachment_save.h"

#include <fmt/format.h>

#include "app/window_contexts.h"
#include "app/window_guards.h"
#include "base/error.h"
#include "base/text.h"
#include "platform/shell.h"
#include "platform/user_files.h"
#include "storage/db.h"
#include "sync/attachment_content.h"

namespace bv {
namespace {

// The save step's own wording has no full stop.
constexpr TextPair kSaveNotFoundText{"Anhang nicht gefunden", "Attachment not found"};
constexpr TextPair kSaveDialogTitle{"Anhang speichern", "Save Attachment"};
constexpr TextPair kDefaultFileName{"anhang.bin", "attachment.bin"};
constexpr TextPair kSavedText{"{} gespeichert", "{} saved"};

}  // namespace

std::optional<std::string> attachment_message_id(DatabaseState& db, std::string_view attachment_id) {
  return with_connection(db, [&](sqlite::Connection& conn) -> std::optional<std::string> {
    auto st = conn.prepare_cached("SELECT message_id FROM attachments WHERE id = ?1");
    st.bind_all(attachment_id);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  });
}

void authorize_attachment_access(std::string_view label, DatabaseState& db, WindowContextMap& contexts,
                                 std::string_view attachment_id) {
  if (is_main_window_label(label)) return;
  const auto message_id = attachment_message_id(db, attachment_id);
  if (!message_id) fail_text(pick_text(ui_is_german(db), kAttachmentNotFoundText));
  check_window_message_access(label, db, contexts, *message_id);
}

std::optional<std::string> save_attachment_file(Shell& shell, DatabaseState& db, std::string_view attachment_id,
                                                const std::optional<std::string>& suggested_name, bool german) {
  const std::string proposed =
      suggested_name && !is_blank(*suggested_name) ? *suggested_name : pick_text(german, kDefaultFileName);
  const auto chosen = shell.pick_save_file(pick_text(german, kSaveDialogTitle), proposed, {});
  if (!chosen) return std::nullopt;
  if (chosen->empty() || chosen->front() != '/') fail_text(pick_text(german, kInvalidSavePathText));

  const auto source = attachment_source(db, attachment_id);
  if (!source) fail_text(pick_text(german, kSaveNotFoundText));
  save_user_file(*chosen, [&](int fd) {
    stream_attachment_content(db, *source, [fd](std::span<const std::uint8_t> chunk) { write_all(fd, chunk); });
  });
  return fmt::format(fmt::runtime(pick_text(german, kSavedText)), source->file_name);
}

}  // namespace bv
