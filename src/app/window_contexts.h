// Which message each compose or reader window may touch. An entry is recorded just
// before its window is built and removed when the window is destroyed; a secondary
// window without an entry can touch no message.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/ui_language.h"
#include "base/poison_mutex.h"

namespace bv {

struct DatabaseState;

struct ReaderContext {
  std::string message_id;
};
struct ComposeContext {
  std::optional<std::string> reply_to_message_id;
};
using WindowContext = std::variant<ReaderContext, ComposeContext>;

class WindowContextMap {
 public:
  WindowContextMap() : map_("window context lock poisoned") {}
  // Each is one short step under the lock; an unusable lock makes record, remove and
  // clear do nothing and makes lookup throw the context-map text.
  void record(const std::string& label, WindowContext context);
  void remove(std::string_view label);
  // Every entry goes (the vault was locked).
  void clear();
  std::optional<WindowContext> lookup(std::string_view label, bool german);
  PoisonMutex<std::map<std::string, WindowContext, std::less<>>>& raw() { return map_; }

 private:
  PoisonMutex<std::map<std::string, WindowContext, std::less<>>> map_;
};

inline constexpr TextPair kContextMapLockedText{"Fenster-Kontext gesperrt.", "Window context locked."};
inline constexpr TextPair kMessageNotAllowedText{"Zugriff auf diese Nachricht ist in diesem Fenster nicht zulässig.",
                                                 "Access to this message is not allowed in this window."};
inline constexpr TextPair kNoReaderContextText{"Kein gültiger Nachrichten-Kontext für dieses Lese-Fenster.",
                                               "No valid message context for this reader window."};
inline constexpr TextPair kMessageNotFoundText{"Nachricht nicht gefunden.", "Message not found."};

// Passes "main" for any id; a reader window for its message; a compose window for
// its reply-to message. Throws the refusal text otherwise.
void check_window_message_access(std::string_view label, DatabaseState& db, WindowContextMap& contexts,
                                 std::string_view message_id);

// Nothing for a label that is not a reader label; the message id of a reader
// window; throws when a reader label has no reader context.
std::optional<std::string> reader_window_message_id(std::string_view label, DatabaseState& db,
                                                    WindowContextMap& contexts);

struct ReaderMessage {
  std::string message_id;
  std::string account_id;
  std::string remote_uid;
};

// The reader window's message with its account and remote uid; throws "Kein
// Lese-Fenster." for other windows and "Nachricht nicht gefunden." when it is gone.
ReaderMessage reader_window_message(std::string_view label, DatabaseState& db, WindowContextMap& contexts);

struct MessageAccountAndUid {
  std::string account_id;
  std::string remote_uid;
};
// Nothing when no such message exists.
std::optional<MessageAccountAndUid> message_account_and_uid(DatabaseState& db, std::string_view message_id);

}  // namespace bv
