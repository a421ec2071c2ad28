// brivant-headless's JMAP developer lines on an account added through the command,
// against the fixture JMAP server: mailboxes, Emails, updates, removals and the
// calendar and contact pull reach the real store; the pass and the edits reach the
// server.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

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
  // Adding started a run of its own; this one waits for it to end.
  ASSERT_TRUE(host.dev("run_account_sync", {{"accountId", id}}).contains("ok"));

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

TEST(JmapHeadlessTest, DeveloperLinesRunThePassAndTheEdits) {
  test::JmapFixtureServer fixture;
  fixture.accept_basic("alice@example.test", "pw");
  // Answers by the first call id of each request; the method calls are kept.
  std::mutex mutex;
  std::vector<std::string> calls;
  fixture.script("/jmap/api/", [&](const test::TestHttpRequest& request) {
    const Json body = Json::parse(request.body);
    const std::string first = body["methodCalls"][0][2];
    {
      std::lock_guard lk(mutex);
      calls.push_back(json_to_text(body["methodCalls"][0]));
    }
    const std::map<std::string, std::string> answers{
        {"m0", R"([["Mailbox/get",{"state":"M1","list":[{"id":"mI","name":"Inbox","role":"inbox"}]},"m0"],
                   ["Email/query",{"ids":["E1"]},"q0"],
                   ["Email/get",{"state":"S1","list":[{"id":"E1","mailboxIds":{"mI":true}}]},"e0"]])"},
        {"del0", R"([["Email/set",{"oldState":"S1","newState":"S2","destroyed":["E1"]},"del0"]])"},
        {"mv0", R"([["Email/set",{"oldState":"S2","newState":"S3","updated":{"E1":null}},"mv0"]])"},
        {"mbc0", R"([["Mailbox/set",{"created":{"mb_new":{"id":"mNew"}}},"mbc0"]])"},
    };
    const bool refused = first == "mbc0" && body["methodCalls"][0][1]["create"]["mb_new"]["name"] == "x";
    const auto it = refused ? answers.end() : answers.find(first);
    return test::json_response(200, R"({"methodResponses":)" + (it == answers.end() ? std::string("[]") : it->second) + "}");
  });

  test::TempDir xdg;
  test::HeadlessSession host({{"XDG_DATA_HOME", xdg.path().string()}});
  const Json input = {{"kind", "jmap"}, {"displayName", "Alice"}, {"email", "alice@example.test"},
                      {"password", "pw"}, {"serverUrl", fixture.base_url()}};
  const Json added = host.call("add_account", {{"input", input}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"]["id"];

  // Adding started a run of its own (the initial road); the account's run lock makes
  // this one wait for it, so afterwards the pass below takes the change road.
  EXPECT_EQ(host.dev("run_account_sync", {{"accountId", id}})["ok"], 0);
  EXPECT_EQ(host.dev("jmap_sync_mail", {{"accountId", id}})["ok"], 0);
  EXPECT_EQ(host.dev("jmap_destroy_emails", {{"accountId", id}, {"remoteId", "E1"}})["ok"], nullptr);
  EXPECT_EQ(host.dev("jmap_move_emails", {{"accountId", id}, {"remoteId", "E1"}, {"mailboxId", "mI"}})["ok"], nullptr);
  EXPECT_EQ(host.dev("jmap_create_mailbox", {{"accountId", id}, {"name", " Neu "}, {"parentId", "mI"}})["ok"], "mNew");
  EXPECT_EQ(host.dev("jmap_create_mailbox", {{"accountId", id}, {"name", "x"}})["err"],
            "JMAP Mailbox/set Antwort fehlt");
  EXPECT_EQ(host.finish(), 0);
  std::lock_guard lk(mutex);
  ASSERT_GE(calls.size(), 6u);
  EXPECT_NE(calls[0].find(R"("m0"])"), std::string::npos) << calls[0];
  // The dev pass: the change road (answered with nothing) falls back to the initial one.
  EXPECT_NE(calls[calls.size() - 6].find(R"("mg_all"])"), std::string::npos) << calls[calls.size() - 6];
  EXPECT_NE(calls[calls.size() - 5].find(R"("m0"])"), std::string::npos);
  EXPECT_EQ(calls[calls.size() - 4], R"(["Email/set",{"accountId":"u1","destroy":["E1"]},"del0"])");
  EXPECT_EQ(calls[calls.size() - 3], R"(["Email/set",{"accountId":"u1","update":{"E1":{"mailboxIds":{"mI":true}}}},"mv0"])");
  EXPECT_EQ(calls[calls.size() - 2], R"(["Mailbox/set",{"accountId":"u1","create":{"mb_new":{"name":"Neu","parentId":"mI"}}},"mbc0"])");
}

}  // namespace
}  // namespace bv
