// The chat cache through its commands, as the main window calls them: which
// elements count, how channels sort and count, the 150-message limit, what a
// message seen again changes, and the guards around the total.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/window_guards.h"
#include "storage/db.h"
#include "support/app_fixture.h"
#include "support/eventually.h"
#include "support/test_database.h"

namespace bv {
namespace {

class ChatCacheTest : public ::testing::Test {
 protected:
  ChatCacheTest() {
    for (const char* id : {"acc-a", "acc-b"}) {
      test::execute(*f_.state()->db, fmt::format("INSERT INTO accounts (id, kind, display_name, email) VALUES "
                                                 "('{}', 'brivant', 'Chat', 'chat@example.org')",
                                                 id));
    }
  }

  Json ok(std::string_view window, std::string_view command, Json payload = Json::object()) {
    const auto r = f_.invoke(window, command, std::move(payload));
    EXPECT_TRUE(r.ok) << command << ": " << r.value;
    return r.value;
  }
  Json channels(std::string_view account) {
    return ok("main", "bv_chat_list_cached_channels", Json{{"accountId", account}});
  }
  Json messages(std::string_view account, std::string_view channel) {
    return ok("main", "bv_chat_list_cached_messages", Json{{"accountId", account}, {"channelId", channel}});
  }
  void cache_messages(std::string_view account, std::string_view channel, Json list) {
    ok("main", "bv_chat_cache_messages", Json{{"accountId", account}, {"channelId", channel}, {"messages", list}});
  }
  std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at("id").get<std::string>());
    return out;
  }

  test::AppFixture f_;
};

TEST_F(ChatCacheTest, ChannelsCountSortAndReplaceAsTheServerSentThem) {
  const Json list = Json::parse(R"([
    1, "x", null, {}, {"id": ""}, {"id": 5}, ["id"],
    {"id": "a", "unreadCount": 3, "lastMessageAtUtc": "2025-01-01T00:00:00Z"},
    {"id": "b", "unreadCount": 3.0, "updatedAtUtc": "2024-01-01T00:00:00Z"},
    {"id": "c", "unreadCount": "3", "lastMessageAtUtc": null, "updatedAtUtc": "2099-01-01T00:00:00Z"},
    {"id": "d", "unreadCount": -2, "updatedAtUtc": "2098-01-01T00:00:00Z", "name": "Grüße"},
    {"id": "e", "unreadCount": 9223372036854775808, "lastMessageAtUtc": "2023-01-01T00:00:00Z"},
    {"id": "f", "unreadCount": 7, "lastMessageAtUtc": "2022-01-01T00:00:00Z"},
    {"id": "f", "unreadCount": 1, "lastMessageAtUtc": "2021-01-01T00:00:00Z", "again": true}
  ])");
  const auto revision = f_.state()->db->data_revision.load();
  ok("main", "bv_chat_cache_channels", Json{{"accountId", "acc-a"}, {"channels", list}});
  EXPECT_EQ(f_.state()->db->data_revision.load(), revision + 1);
  ok("main", "bv_chat_cache_channels",
     Json{{"accountId", "acc-b"}, {"channels", Json::parse(R"([{"id": "z", "unreadCount": 10}])")}});

  // "c" has a null lastMessageAtUtc: it sorts by the time of caching, not by its 2099.
  const Json cached = channels("acc-a");
  EXPECT_EQ(ids(cached), (std::vector<std::string>{"d", "c", "a", "b", "e", "f"}));
  EXPECT_EQ(cached[0], list[10]);  // the object as it came, member order and text kept
  EXPECT_EQ(cached[5].value("again", false), true);
  // 3 + (-2) + 1 for acc-a, 10 for acc-b; 3.0, "3" and an out-of-range number count 0.
  EXPECT_EQ(ok("main", "bv_chat_total_unread"), Json(12));
  EXPECT_TRUE(test::eventually([&] {
    const auto badge = f_.shell().window_badge("main");
    return badge && badge->count == 12;
  }));

  // An empty list empties the account; the other account keeps its rows.
  ok("main", "bv_chat_cache_channels", Json{{"accountId", "acc-a"}, {"channels", Json::array()}});
  EXPECT_EQ(channels("acc-a"), Json::array());
  EXPECT_EQ(ok("main", "bv_chat_total_unread"), Json(10));

  // A stored payload that no longer parses is left out of the list.
  test::execute(*f_.state()->db, "INSERT INTO chat_channels (account_id, channel_id, payload_json, updated_at_utc) "
                                 "VALUES ('acc-b', 'broken', '{\"id\":', '')");
  EXPECT_EQ(ids(channels("acc-b")), (std::vector<std::string>{"z"}));
}

TEST_F(ChatCacheTest, MessagesKeepTheNewest150AndASecondSightingChangesOnlyThePayload) {
  Json page = Json::array();
  for (int i = 0; i < 10; ++i) page.push_back(Json{{"id", fmt::format("undated-{}", i)}});
  for (int i = 0; i < 190; ++i) {
    page.push_back(Json{{"id", fmt::format("m{:03}", i)}, {"createdAtUtc", fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60)}});
  }
  page.push_back(Json{{"id", ""}});
  page.push_back(Json("not an object"));
  const auto revision = f_.state()->db->data_revision.load();
  cache_messages("acc-a", "general", page);
  EXPECT_EQ(f_.state()->db->data_revision.load(), revision);

  // The undated ten and the oldest 40 are gone; the rest come oldest first.
  auto kept = ids(messages("acc-a", "general"));
  ASSERT_EQ(kept.size(), 150u);
  EXPECT_EQ(kept.front(), "m040");
  EXPECT_EQ(kept.back(), "m189");

  // Seen again under another channel with another time: only the payload changes.
  cache_messages("acc-a", "random",
                 Json::parse(R"([{"id": "m100", "createdAtUtc": "2000-01-01T00:00:00Z", "text": "edited"}])"));
  EXPECT_EQ(messages("acc-a", "random"), Json::array());
  const Json general = messages("acc-a", "general");
  ASSERT_EQ(general.size(), 150u);
  EXPECT_EQ(general[60].at("id"), "m100");
  EXPECT_EQ(general[60].at("text"), "edited");

  // Another account's message with the same id is its own row.
  cache_messages("acc-b", "general", Json::parse(R"([{"id": "m100"}])"));
  EXPECT_EQ(messages("acc-b", "general").size(), 1u);
  EXPECT_EQ(messages("acc-a", "general").size(), 150u);
}

TEST_F(ChatCacheTest, TheTotalIsZeroWhileLockedAndMainWindowOnly) {
  ok("main", "bv_chat_cache_channels",
     Json{{"accountId", "acc-a"}, {"channels", Json::parse(R"([{"id": "a", "unreadCount": 4}])")}});
  f_.state()->db->locked.store(true);
  EXPECT_EQ(ok("main", "bv_chat_total_unread"), Json(0));
  const auto listed = f_.invoke("main", "bv_chat_list_cached_channels", Json{{"accountId", "acc-a"}});
  EXPECT_EQ(listed.error(), "Vault is locked. Please unlock first.");
  f_.state()->db->locked.store(false);
  EXPECT_EQ(f_.invoke("compose-1", "bv_chat_total_unread").error(), kRestrictedWindowText.en);
  EXPECT_EQ(ok("main", "bv_chat_total_unread"), Json(4));
}

}  // namespace
}  // namespace bv
