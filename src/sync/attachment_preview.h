// An attachment's content for showing it in place: name, type and the whole content
// as Base64 in one answer. Large attachments are refused before their content is
// read, so one answer never holds more than the preview limit.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/ui_language.h"
#include "base/json.h"

namespace bv {

struct DatabaseState;

// The most a preview may hold (inclusive), for the recorded size and the content.
inline constexpr std::int64_t kAttachmentPreviewLimitBytes = 26'214'400;

inline constexpr TextPair kPreviewTooLargeDownloadText{
    "Anhang ist für die Vorschau zu groß (> 25 MB). Bitte herunterladen.",
    "Attachment is too large for preview (> 25 MB). Please download it."};
inline constexpr TextPair kPreviewTooLargeText{"Anhang ist für die Vorschau zu groß (> 25 MB).",
                                               "Attachment is too large for preview (> 25 MB)."};

// {"fileName", "contentType", "base64"} of a locally stored attachment. Throws the
// database's texts, "Anhang nicht gefunden." / "Attachment not found.", the two
// too-large texts and the content reader's texts. Blocking.
Json attachment_preview(DatabaseState& db, std::string_view attachment_id, bool german);

}  // namespace bv
