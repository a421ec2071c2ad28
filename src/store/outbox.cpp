#include "store/outbox.h"

#include "app/events.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "storage/db.h"
#include "store/compose_request.h"

namespace bv {
namespace {

constexpr std::string_view kColumns =
    "id, account_id, to_addrs, cc_addrs, bcc_addrs, subject, html_body, text_body, in_reply_to, "
    "attachments_json, crypto_json, created_at_utc, attempts, last_error, status";

std::int32_t read_attempts(const sqlite::Statement& row, int column) {
  const std::int64_t n = row.integer(column);
  if (n < INT32_MIN || n > INT32_MAX) fail("outbox attempts out of range: {}", n);
  return static_cast<std::int32_t>(n);
}

OutboxItem read_full_row(const sqlite::Statement& row) {
  OutboxItem item;
  item.id = row.text(0);
  item.account_id = row.text(1);
  item.to_addrs = row.text(2);
  item.cc_addrs = row.text(3);
  item.bcc_addrs = row.text(4);
  item.subject = row.text(5);
  item.html_body = row.text(6);
  item.text_body = row.text(7);
  item.in_reply_to = row.optional_text(8);
  item.attachments_json = row.text(9);
  item.crypto_json = row.optional_text(10);
  item.created_at_utc = row.text(11);
  item.attempts = read_attempts(row, 12);
  item.last_error = row.optional_text(13);
  item.status = row.text(14);
  return item;
}

}  // namespace

Json outbox_item_to_json(const OutboxItem& item) {
  Json j = Json::object();
  j["id"] = item.id;
  j["accountId"] = item.account_id;
  j["toAddrs"] = item.to_addrs;
  j["ccAddrs"] = item.cc_addrs;
  j["bccAddrs"] = item.bcc_addrs;
  j["subject"] = item.subject;
  j["htmlBody"] = item.html_body;
  j["textBody"] = item.text_body;
  j["inReplyTo"] = json_or_null(item.in_reply_to);
  j["attachmentsJson"] = item.attachments_json;
  j["cryptoJson"] = json_or_null(item.crypto_json);
  j["createdAtUtc"] = item.created_at_utc;
  j["attempts"] = item.attempts;
  j["lastError"] = json_or_null(item.last_error);
  j["status"] = item.status;
  return j;
}

OutboxItem queue_outbox_item(DatabaseState& db, const ComposeRequest& request) {
  OutboxItem item;
  item.crypto_json = crypto_send_options_to_json(request.crypto);
  item.id = new_uuid_v4();
  item.account_id = request.account_id;
  item.to_addrs = join_recipient_list(request.to);
  item.cc_addrs = join_recipient_list(request.cc);
  item.bcc_addrs = join_recipient_list(request.bcc);
  item.subject = request.subject;
  item.html_body = request.html_body;
  item.text_body = request.text_body;
  item.in_reply_to = request.in_reply_to;
  item.attachments_json = compose_attachments_to_json(request.attachments);
  item.created_at_utc = to_rfc3339(now_utc());
  with_connection(db, [&](sqlite::Connection& conn) {
    conn.prepare_cached(fmt::format("INSERT INTO outbox ({}) VALUES "
                                    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                                    kColumns))
        .bind_all(item.id, item.account_id, item.to_addrs, item.cc_addrs, item.bcc_addrs, item.subject,
                  item.html_body, item.text_body, item.in_reply_to, item.attachments_json, item.crypto_json,
                  item.created_at_utc, item.attempts, item.last_error, item.status)
        .execute();
  });
  db.outbox_pending_hint.store(true);
  return item;
}

std::vector<OutboxItem> load_pending_outbox_items(DatabaseState& db) {
  // Cleared first: an insert that lands during the query sets it again.
  db.outbox_pending_hint.store(false);
  auto items = with_connection(db, [](sqlite::Connection& conn) {
    auto stmt = conn.prepare_cached(fmt::format(
        "SELECT {} FROM outbox WHERE attempts < ?1 ORDER BY created_at_utc ASC", kColumns));
    stmt.bind_all(kOutboxMaxAttempts);
    std::vector<OutboxItem> out;
    while (stmt.step()) out.push_back(read_full_row(stmt));
    return out;
  });
  if (!items.empty()) db.outbox_pending_hint.store(true);
  return items;
}

std::vector<OutboxItem> list_outbox_items(DatabaseState& db) {
  return with_connection(db, [](sqlite::Connection& conn) {
    auto stmt = conn.prepare_cached(
        "SELECT id, account_id, to_addrs, subject, created_at_utc, attempts, last_error, status "
        "FROM outbox ORDER BY created_at_utc ASC");
    std::vector<OutboxItem> out;
    while (stmt.step()) {
      OutboxItem item;
      item.id = stmt.text(0);
      item.account_id = stmt.text(1);
      item.to_addrs = stmt.text(2);
      item.subject = stmt.text(3);
      item.created_at_utc = stmt.text(4);
      item.attempts = read_attempts(stmt, 5);
      item.last_error = stmt.optional_text(6);
      item.status = stmt.text(7);
      out.push_back(std::move(item));
    }
    return out;
  });
}

std::optional<OutboxItem> load_outbox_item(DatabaseState& db, std::string_view id) {
  return with_connection(db, [&](sqlite::Connection& conn) -> std::optional<OutboxItem> {
    auto stmt = conn.prepare_cached(fmt::format("SELECT {} FROM outbox WHERE id = ?1", kColumns));
    stmt.bind_all(id);
    if (!stmt.step()) return std::nullopt;
    return read_full_row(stmt);
  });
}

bool outbox_item_exists(DatabaseState& db, std::string_view id) {
  return with_connection(db, [&](sqlite::Connection& conn) {
    return conn.prepare_cached("SELECT id FROM outbox WHERE id = ?1").bind_all(id).step();
  });
}

void delete_outbox_row(DatabaseState& db, std::string_view id) {
  with_connection(db, [&](sqlite::Connection& conn) {
    conn.prepare_cached("DELETE FROM outbox WHERE id = ?1").bind_all(id).execute();
  });
}

void mark_outbox_item_sent(DatabaseState& db, std::string_view id) {
  with_connection(db, [&](sqlite::Connection& conn) {
    conn.prepare_cached("UPDATE outbox SET status = 'sent' WHERE id = ?1").bind_all(id).execute();
  });
}

void record_outbox_failure(DatabaseState& db, std::string_view id, std::string_view error_text) {
  with_connection(db, [&](sqlite::Connection& conn) {
    conn.prepare_cached(
            "UPDATE outbox SET attempts = attempts + 1, last_error = ?2, status = 'failed' WHERE id = ?1")
        .bind_all(id, error_text)
        .execute();
  });
}

void emit_outbox_updated(Shell& shell, std::uint64_t count) { emit_event(shell, "outbox:updated", Json(count)); }

}  // namespace bv
