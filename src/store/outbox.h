// The outbox: the durable queue of outgoing mail in table `outbox`. A message is
// written here before anything tries to send it and stays until it is delivered or
// the user deletes it; a row that keeps failing stays visible with its error. Every
// statement names its columns (the table grew `crypto_json` by a migration) and runs
// on a blocking worker under the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace bv {

class Shell;
struct ComposeRequest;
struct DatabaseState;

struct OutboxItem {
  std::string id;
  std::string account_id;
  std::string to_addrs;  // the request's list joined with ", "
  std::string cc_addrs;
  std::string bcc_addrs;
  std::string subject;
  std::string html_body;
  std::string text_body;
  std::optional<std::string> in_reply_to;
  std::string attachments_json = "[]";
  std::optional<std::string> crypto_json;  // only when signing or encryption is requested
  std::string created_at_utc;              // RFC 3339; the order of sending
  std::int32_t attempts = 0;               // failed attempts
  std::optional<std::string> last_error;
  std::string status = "queued";  // "queued", "failed", or "sent" while a delivery is booked
};

// Attempts after which an item is listed but no longer sent.
inline constexpr std::int32_t kOutboxMaxAttempts = 5;

// camelCase keys in field order.
Json outbox_item_to_json(const OutboxItem& item);

// Writes the request as a new row ("queued", 0 attempts) and sets the pending hint;
// requested signing or encryption goes into crypto_json.
OutboxItem queue_outbox_item(DatabaseState& db, const ComposeRequest& request);

// Rows with fewer than kOutboxMaxAttempts attempts, oldest first, whatever their
// status. The pending hint is cleared before the query and set again when rows come
// back, so an item queued meanwhile is never hidden from the next flush.
std::vector<OutboxItem> load_pending_outbox_items(DatabaseState& db);

// Every row, oldest first, with only id, account, To, subject, time, attempts, last
// error and status read: the other texts empty, "[]" attachments, no crypto.
std::vector<OutboxItem> list_outbox_items(DatabaseState& db);

// One row with all its columns; nothing when there is none.
std::optional<OutboxItem> load_outbox_item(DatabaseState& db, std::string_view id);
bool outbox_item_exists(DatabaseState& db, std::string_view id);
// Deleting an id that is not there is no error.
void delete_outbox_row(DatabaseState& db, std::string_view id);
// The server has accepted the message: status "sent" until its Sent copy is stored
// and the row removed, so that a crash in between never sends it a second time.
void mark_outbox_item_sent(DatabaseState& db, std::string_view id);
inline constexpr std::string_view kOutboxSentStatus = "sent";
// After a failed attempt: one more attempt, the error text, status "failed".
void record_outbox_failure(DatabaseState& db, std::string_view id, std::string_view error_text);

// "outbox:updated" with the count as a JSON number.
void emit_outbox_updated(Shell& shell, std::uint64_t count);

}  // namespace bv
