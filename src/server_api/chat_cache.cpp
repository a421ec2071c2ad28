#include "server_api/chat_cache.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "storage/db.h"

namespace bv {
namespace {

// The element's `id` when it is an object with a non-empty string id.
std::optional<std::string> element_id(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto it = element.find("id");
  if (it == element.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Only an integral JSON number that fits 64 signed bits counts; 3.0 and "3" do not.
std::int64_t unread_count_of(const Json& channel) {
  const auto it = channel.find("unreadCount");
  if (it == channel.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// A present `lastMessageAtUtc` decides (a non-text value sorts as written now);
// without it a text `updatedAtUtc`, else now.
std::string channel_sort_time(const Json& channel, const std::string& now) {
  if (const auto last = channel.find("lastMessageAtUtc"); last != channel.end()) {
    return last->is_string() ? last->get<std::string>() : now;
  }
  if (const auto updated = channel.find("updatedAtUtc"); updated != channel.end() && updated->is_string()) {
    return updated->get<std::string>();
  }
  return now;
}

std::string message_created_at(const Json& message) {
  const auto it = message.find("createdAtUtc");
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json parsed_payloads(sqlite::Statement& st) {
  Json out = Json::array();
  while (st.step()) {
    try {
      out.push_back(parse_json_strict(st.text(0)));
    } catch (const Error&) {
      // A damaged row is left out; the next write of the list replaces it.
    }
  }
  return out;
}

}  // namespace

void replace_chat_channels(DatabaseState& db, std::string_view account_id, const std::vector<Json>& channels) {
  with_connection(db, [&](sqlite::Connection& conn) {
    const std::string now = to_rfc3339(now_utc());
    sqlite::Transaction tx(conn);
    conn.prepare_cached("DELETE FROM chat_channels WHERE account_id = ?1").bind_all(account_id).execute();
    auto insert = conn.prepare_cached(
        "INSERT INTO chat_channels (account_id, channel_id, unread_count, sort_ts, payload_json, updated_at_utc) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (account_id, channel_id) DO UPDATE SET "
        "unread_count = excluded.unread_count, sort_ts = excluded.sort_ts, payload_json = excluded.payload_json, "
        "updated_at_utc = excluded.updated_at_utc");
    for (const auto& channel : channels) {
      const auto id = element_id(channel);
      if (!id) continue;
      insert.bind_all(account_id, *id, unread_count_of(channel), channel_sort_time(channel, now),
                      json_to_text(channel), now);
      insert.execute();
    }
    tx.commit();
  });
  record_local_change(db);
}

void cache_chat_messages(DatabaseState& db, std::string_view account_id, std::string_view channel_id,
                         const std::vector<Json>& messages) {
  with_connection(db, [&](sqlite::Connection& conn) {
    sqlite::Transaction tx(conn);
    auto insert = conn.prepare_cached(
        "INSERT INTO chat_messages (account_id, channel_id, message_id, created_at_utc, payload_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (account_id, message_id) DO UPDATE SET "
        "payload_json = excluded.payload_json");
    for (const auto& message : messages) {
      const auto id = element_id(message);
      if (!id) continue;
      insert.bind_all(account_id, channel_id, *id, message_created_at(message), json_to_text(message));
      insert.execute();
    }
    // Ties in the creation time keep the greater message id.
    conn.prepare_cached(
            "DELETE FROM chat_messages WHERE account_id = ?1 AND channel_id = ?2 AND message_id NOT IN ("
            "SELECT message_id FROM chat_messages WHERE account_id = ?1 AND channel_id = ?2 "
            "ORDER BY created_at_utc DESC, message_id DESC LIMIT ?3)")
        .bind_all(account_id, channel_id, kCachedChatMessagesPerChannel)
        .execute();
    tx.commit();
  });
}

Json list_cached_chat_channels(DatabaseState& db, std::string_view account_id) {
  return with_connection(db, [&](sqlite::Connection& conn) {
    auto st = conn.prepare_cached(
        "SELECT payload_json FROM chat_channels WHERE account_id = ?1 ORDER BY sort_ts DESC, channel_id ASC");
    st.bind_all(account_id);
    return parsed_payloads(st);
  });
}

Json list_cached_chat_messages(DatabaseState& db, std::string_view account_id, std::string_view channel_id) {
  return with_connection(db, [&](sqlite::Connection& conn) {
    auto st = conn.prepare_cached(
        "SELECT payload_json FROM chat_messages WHERE account_id = ?1 AND channel_id = ?2 "
        "ORDER BY created_at_utc ASC, message_id ASC");
    st.bind_all(account_id, channel_id);
    return parsed_payloads(st);
  });
}

}  // namespace bv
