// Saving one stored attachment to a file the user picks. Secondary windows may touch
// only attachments of their own message; the file is written whole or not at all,
// a sealed blob's plaintext streamed chunk by chunk and never held whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/ui_language.h"

namespace bv {

class Shell;
class WindowContextMap;
struct DatabaseState;

inline constexpr TextPair kAttachmentNotFoundText{"Anhang nicht gefunden.", "Attachment not found."};
inline constexpr TextPair kInvalidSavePathText{"Ausgewählter Speicherpfad ist ungültig.",
                                               "Selected save path is invalid."};

// The id of the message an attachment belongs to; nothing when no attachment has
// that id. Blocking.
std::optional<std::string> attachment_message_id(DatabaseState& db, std::string_view attachment_id);

// Passes the main window for any id; any other window only for an attachment of a
// message it may see. Throws the refusal text. Blocking.
void authorize_attachment_access(std::string_view label, DatabaseState& db, WindowContextMap& contexts,
                                 std::string_view attachment_id);

// The save dialog, then the attachment's content into the chosen file. Nothing when
// the dialog was cancelled, else "{file name} gespeichert" / "{file name} saved".
// Blocking.
std::optional<std::string> save_attachment_file(Shell& shell, DatabaseState& db, std::string_view attachment_id,
                                                const std::optional<std::string>& suggested_name, bool german);

}  // namespace bv
