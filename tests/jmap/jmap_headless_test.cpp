// brivant-headless's JMAP developer lines on an account added through the command,
// against the fixture JMAP server: mailboxes, Emails, updates, removals and the
// calendar and contact pull reach the real store.
#include <gtest/gtest.h>

#include "support/headless_session.h"
#include "support/jmap_fixture_server.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

TEST(JmapHeadlessTest, DeveloperLinesDriveTheStoreMapping) {
  test::JmapFixtureServer fixture;
  fixture.accept_basic("alice@example.test", "pw");
  Json session = test::JmapFixtureServer::default_session();
  session["capabilities"]["urn:ietf:params:jmap:calendars"] = Json::object();
  session["primaryAccounts"]["urn:ietf:params:jmap:calendars"] = "u1";
  fixture.set_session(session);
  fixture.script("/jmap/api/", {test::json_response(
                                   200, R"({"methodResponses":[["CalendarEvent/get",{"list":[
                                      {"id":"ev","title":"Plan","start":"2025-06-01T09:00:00"}]},"cev0"]]})")});

  test::TempDir xdg;
  test::HeadlessSession host({{"XDG_DATA_HOME", xdg.path().string()}});
  const Json input = {{"kind", "jmap"}, {"displayName", "Alice"}, {"email", "alice@example.test"},
                      {"password", "pw"}, {"serverUrl", fixture.base_url()}};
  const Json added = host.call("add_account", {{"input", input}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"]["id"];

  const Json mailboxes = host.dev(
      "store_jmap_mailboxes",
      {{"accountId", id}, {"list", Json::parse(R"([{"id":"mI","name":"Inbox","role":"inbox"},{"id":"mX","name":"Old"}])")}});
  ASSERT_TRUE(mailboxes.contains("ok")) << mailboxes.dump();
  EXPECT_EQ(mailboxes["ok"]["mI"]["specialUse"], "inbox");
  const std::string inbox = mailboxes["ok"]["mI"]["folderId"];

  const Json emails = Json::parse(R"([{"id":"E1","mailboxIds":{"mI":true},"subject":"one"},
                                      {"id":"E2","mailboxIds":{"mX":true},"keywords":{"$seen":true}}])");
  EXPECT_EQ(host.dev("store_jmap_email", {{"accountId", id}, {"emails", emails}})["ok"], 1);
  const Json updates = Json::parse(R"([{"remoteId":"E1","folderId":null,"isRead":true,"isFlagged":false,"labels":["x"]},
                                       {"remoteId":"nope","folderId":null,"isRead":true,"isFlagged":false,"labels":[]}])");
  EXPECT_EQ(host.dev("apply_jmap_email_updates", {{"accountId", id}, {"updates", updates}})["ok"], Json::array({"nope"}));
  const Json listed = host.call("list_messages", {{"folderId", inbox}, {"unifiedInbox", false}});
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["isRead"], true);
  EXPECT_EQ(listed["ok"][0]["labels"], Json::array({"x"}));
  EXPECT_EQ(host.dev("remove_destroyed_email", {{"accountId", id}, {"remoteId", "E1"}})["ok"], nullptr);
  EXPECT_EQ(host.dev("remove_vanished_folder", {{"accountId", id}, {"remoteId", "mX"}})["ok"], nullptr);
  EXPECT_EQ(host.dev("store_jmap_mailboxes", {{"accountId", id}, {"list", Json::array()}})["ok"], Json::object());
  EXPECT_EQ(host.dev("jmap_sync_calendars_contacts", {{"accountId", id}})["ok"], nullptr);
  const Json events = host.dev("list_calendar_events");
  ASSERT_EQ(events["ok"].size(), 1u) << events.dump();
  EXPECT_EQ(events["ok"][0]["id"], "jmap-" + id + "-ev");
  EXPECT_EQ(host.dev("store_jmap_email", {{"accountId", id}})["err"], "dev argument `emails`: not a list");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace bv
