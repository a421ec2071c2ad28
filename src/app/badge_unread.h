// What the unread badge counts: unread mail in inbox folders and unread chat, each
// one aggregate statement under the database lock, and the one snapshot the
// synchronisation loop takes per pass for its notifications and the badge. Counting
// never changes anything stored.
#pragma once

#include <cstdint>
#include <optional>

namespace bv {

struct DatabaseState;

// Unread messages in folders that are inboxes: special use "inbox", or top-level
// folders named inbox or posteingang (ASCII case and surrounding blanks ignored).
// Throws "db lock", the database-locked text or the database's error.
std::int64_t inbox_unread_count(DatabaseState& db);
// The sum of the chat channels' unread counts. Throws as above.
std::int64_t chat_unread_total(DatabaseState& db);

// Nothing while locked; else both counts added with saturation, a failed one as 0.
std::optional<std::int64_t> unread_total(DatabaseState& db);

struct UnreadSnapshot {
  bool desktop_notifications = false;
  bool german = false;
  std::int64_t chat_unread = 0;
  std::optional<std::int64_t> inbox_unread;  // nothing when it could not be counted
};

// Blocking. Reads the settings (their language also sets the process-wide language
// flag); unreadable settings give no notifications and the cached language.
UnreadSnapshot unread_snapshot(DatabaseState& db);

// a + b, held at the 64-bit limits.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace bv
