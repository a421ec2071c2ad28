// One stored message saved as an .eml file the user picks: built anew from the stored
// fields by the outgoing-message builder, or, when the builder refuses the stored
// data, a plain-text file with the stored header values. The file is written whole or
// not at all.
#pragma once

#include <optional>
#include <string>

#include "app/ui_language.h"

namespace bv {

class Shell;
struct DatabaseState;
struct MessageDetail;

inline constexpr TextPair kEmlDefaultFileName{"nachricht.eml", "message.eml"};

// The save dialog, the attachments that can be read, the file. Nothing when the
// dialog was cancelled, else the written file's name (the default name when the
// chosen one is no UTF-8). Blocking.
std::optional<std::string> export_message_as_eml(Shell& shell, DatabaseState& db, const MessageDetail& message,
                                                 const std::optional<std::string>& suggested_name, bool german);

}  // namespace bv
