#include "sync/attachment_preview.h"

#include <optional>

#include "base/base64.h"
#include "base/error.h"
#include "storage/db.h"
#include "sync/attachment_content.h"
#include "sync/attachment_save.h"

namespace bv {

Json attachment_preview(DatabaseState& db, std::string_view attachment_id, bool german) {
  const auto recorded = with_connection(db, [&](sqlite::Connection& conn) -> std::optional<std::int64_t> {
    auto st = conn.prepare_cached("SELECT size_bytes FROM attachments WHERE id = ?1");
    st.bind_all(attachment_id);
    if (!st.step()) return std::nullopt;
    return st.integer(0);
  });
  if (!recorded) fail_text(pick_text(german, kAttachmentNotFoundText));
  if (*recorded > kAttachmentPreviewLimitBytes) fail_text(pick_text(german, kPreviewTooLargeDownloadText));

  auto content = read_stored_attachment(db, attachment_id);
  if (!content) fail_text(pick_text(german, kAttachmentNotFoundText));
  if (content->bytes.size() > static_cast<std::size_t>(kAttachmentPreviewLimitBytes)) {
    fail_text(pick_text(german, kPreviewTooLargeText));
  }
  std::string encoded = base64_encode(content->bytes);
  // The content goes before the answer is built: it and its Base64 are the peak.
  std::vector<std::uint8_t>().swap(content->bytes);
  Json out = Json::object();
  out["fileName"] = std::move(content->file_name);
  out["contentType"] = std::move(content->content_type);
  out["base64"] = std::move(encoded);
  return out;
}

}  // namespace bv
