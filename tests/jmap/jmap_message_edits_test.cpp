// Message edits of a JMAP account against the fixture server: the Email/set each one
// sends (keywords true or null, one destroy, batches of 200 with the state advanced
// after each), a refused move that puts the row back, and changes that stay local.
// One real server at the end: Cyrus moves and destroys as asked.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "jmap/jmap_edits.h"
#include "jmap/jmap_sync.h"
#include "net/http_session_pool.h"
#include "platform/headless_shell.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/folder_store.h"
#include "support/app_fixture.h"
#include "support/cyrus_peer.h"
#include "support/eventually.h"
#include "support/folder_fixture.h"
#include "support/jmap_app_account.h"
#include "support/jmap_fixture_server.h"
#include "support/python_client.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/test_database.h"

namespace bv {
namespace {

using test::eventually;
using test::jmap_api_answer;
using test::TestHttpResponse;
using test::TestMessage;

constexpr std::string_view kApi = "/jmap/api/";

class JmapMessageEditsTest : public ::testing::Test {
 protected:
  JmapMessageEditsTest() {
    test::add_jmap_app_account(f_, fixture_);
    auto& state = *f_.state();
    inbox_ = test::add_folder(*state.db, "j1", "mb-inbox", "Posteingang", "inbox");
    archive_ = test::add_folder(*state.db, "j1", "mb-archive", "Archiv", "archive");
    f_.shell().set_event_sink([this](std::string_view event, const Json&) {
      std::lock_guard lk(mutex_);
      events_.emplace_back(event);
    });
  }

  DatabaseState& db() { return *f_.state()->db; }
  std::string add(const std::string& folder, TestMessage m) { return test::add_message(db(), "j1", folder, m); }
  std::vector<Json> calls() {
    std::vector<Json> out;
    for (const auto& r : fixture_.requests_to(kApi)) out.push_back(Json::parse(r.body).at("methodCalls").at(0));
    return out;
  }
  bool calls_reach(std::size_t n) {
    return eventually([&] { return fixture_.requests_to(kApi).size() >= n; });
  }
  std::size_t updated_events() {
    std::lock_guard lk(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), "mail:updated"));
  }
  test::CallResult call(std::string_view command, Json payload) { return f_.invoke("main", command, std::move(payload)); }
  std::string email_state() { return kv_settings_get(db(), jmap_email_state_key("j1")).value_or(""); }
  std::string folder_of(const std::string& id) {
    return test::query_texts(db(), "SELECT folder_id FROM messages WHERE id = '" + id + "'").at(0);
  }

  test::JmapFixtureServer fixture_;
  test::AppFixture f_;
  std::string inbox_, archive_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(JmapMessageEditsTest, FlagChangesSendKeywordsTrueOrNullAndAdvanceTheState) {
  const std::string id = add(inbox_, {"e1", "Hallo"});
  const struct {
    Json payload;
    Json patch;
  } cases[] = {
      {{{"isRead", true}}, {{"keywords/$seen", true}}},
      {{{"isRead", false}}, {{"keywords/$seen", nullptr}}},
      {{{"isFlagged", true}, {"isRead", nullptr}}, {{"keywords/$flagged", true}}},
      {{{"isRead", true}, {"isFlagged", false}}, {{"keywords/$seen", true}, {"keywords/$flagged", nullptr}}},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    const std::string old_state = fmt::format("s{}", sent);
    const std::string new_state = fmt::format("s{}", sent + 1);
    kv_settings_set(db(), jmap_email_state_key("j1"), old_state);
    fixture_.script(std::string(kApi), {jmap_api_answer(fmt::format(R"([["Email/set",{{"oldState":"{}","newState":"{}","updated":{{"e1":null}}}},"u0"]])",
                                                           old_state, new_state))});
    Json payload = c.payload;
    payload["messageId"] = id;
    ASSERT_TRUE(call("set_message_flags", payload).ok);
    ASSERT_TRUE(calls_reach(++sent));
    EXPECT_EQ(calls().back(), (Json::array({"Email/set", Json{{"accountId", "u1"}, {"update", {{"e1", c.patch}}}}, "u0"})));
    EXPECT_TRUE(eventually([&] { return email_state() == new_state; })) << c.payload;
  }

  // Without either flag the local change still counts, yet no request is sent; the
  // next change's request is then the only new one.
  const std::size_t events_before = updated_events();
  ASSERT_TRUE(call("set_message_flags", Json{{"messageId", id}}).ok);
  EXPECT_EQ(updated_events(), events_before + 1);
  // A refused change keeps the local state and leaves the stored state alone.
  kv_settings_set(db(), jmap_email_state_key("j1"), "s9");
  fixture_.script(std::string(kApi), {jmap_api_answer(R"([["Email/set",{"oldState":"s9","newState":"s10","notUpdated":{"e1":{"type":"notFound"}}},"u0"]])")});
  ASSERT_TRUE(call("set_message_flags", Json{{"messageId", id}, {"isRead", false}}).ok);
  ASSERT_TRUE(calls_reach(sent + 1));
  EXPECT_EQ(fixture_.requests_to(kApi).size(), sent + 1);
  EXPECT_EQ(test::query_integer(db(), "SELECT is_read FROM messages"), 0);
  EXPECT_EQ(email_state(), "s9");
}

TEST_F(JmapMessageEditsTest, ChangesThatStayLocalNeverReachTheServer) {
  const std::string local = add(inbox_, {"local-imp-1", "importiert"});
  const std::string online = add(inbox_, {"e2", "online"});
  fixture_.script(std::string(kApi), {jmap_api_answer(R"([["Email/set",{},"u0"]])")});
  Account demo;
  demo.id = "demo";
  demo.kind = AccountKind::demo;
  demo.email = "demo@example.test";
  demo.server_url = fixture_.base_url();
  upsert_account(db(), demo);
  put_vault_secret(*f_.state()->vault, "demo", "pw");
  const std::string demo_inbox = test::add_folder(db(), "demo", "mb-inbox", "Posteingang", "inbox");
  const std::string demo_mail = test::add_message(db(), "demo", demo_inbox, {"d1", "Beispiel"});

  ASSERT_TRUE(call("set_message_flags", Json{{"messageId", local}, {"isRead", true}}).ok);
  ASSERT_TRUE(call("set_message_flags", Json{{"messageId", demo_mail}, {"isRead", true}}).ok);
  ASSERT_TRUE(call("delete_message", Json{{"messageId", local}}).ok);
  const std::string demo_archive = test::add_folder(db(), "demo", "mb-archive", "Archiv", "archive");
  ASSERT_TRUE(call("move_message_to_folder", Json{{"messageId", demo_mail}, {"targetFolderId", demo_archive}}).ok);
  EXPECT_EQ(folder_of(demo_mail), demo_archive);
  EXPECT_EQ(call("empty_folder", Json{{"folderId", demo_archive}}).value, 1);
  ASSERT_TRUE(call("set_message_flags", Json{{"messageId", "nobody"}, {"isRead", true}}).ok);
  AppSettings offline = default_app_settings();
  offline.offline_mode = true;
  store_app_settings(db(), offline);
  ASSERT_TRUE(call("set_message_flags", Json{{"messageId", online}, {"isFlagged", true}}).ok);
  ASSERT_TRUE(call("move_message_special", Json{{"messageId", online}, {"specialUse", "archive"}}).ok);
  EXPECT_EQ(folder_of(online), archive_);
  EXPECT_EQ(call("mark_folder_all_read", Json{{"folderId", inbox_}}).value, 0);
  store_app_settings(db(), default_app_settings());
  // The one change that may reach the server is the only request it ever sees.
  ASSERT_TRUE(call("set_message_flags", Json{{"messageId", online}, {"isRead", true}}).ok);
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(calls(), (std::vector<Json>{Json::array(
                         {"Email/set", Json{{"accountId", "u1"}, {"update", {{"e2", {{"keywords/$seen", true}}}}}}, "u0"})}));
  EXPECT_EQ(test::query_integer(db(), "SELECT count(*) FROM messages WHERE id = '" + local + "'"), 0);
}

TEST_F(JmapMessageEditsTest, ARefusedMoveReturnsTheRowWithTheServersText) {
  const std::string id = add(inbox_, {"e3", "Verschieben"});
  const std::size_t events_before = updated_events();
  fixture_.script(std::string(kApi),
                  {jmap_api_answer(R"([["Email/set",{"notUpdated":{"e3":{"type":"notFound","description":"no such email"}}},"mv0"]])")});
  const auto refused = call("move_message_to_folder", Json{{"messageId", id}, {"targetFolderId", archive_}});
  EXPECT_EQ(refused.error(),
            R"(Server move failed: JMAP Email/set notUpdated Fehler: {"e3":{"type":"notFound","description":"no such email"}})");
  EXPECT_EQ(folder_of(id), inbox_);
  EXPECT_EQ(updated_events(), events_before);
  EXPECT_EQ(calls().back(),
            (Json::array({"Email/set", Json{{"accountId", "u1"}, {"update", {{"e3", {{"mailboxIds", {{"mb-archive", true}}}}}}}}, "mv0"})));

  fixture_.script(std::string(kApi), {jmap_api_answer(R"([["Email/set",{"updated":{"e3":null}},"mv0"]])")});
  ASSERT_TRUE(call("move_message_special", Json{{"messageId", id}, {"specialUse", "archive"}}).ok);
  EXPECT_EQ(folder_of(id), archive_);
  EXPECT_EQ(updated_events(), events_before + 1);
  // Moving to where it is already: no request, no write, still an event.
  const std::size_t requests = fixture_.requests_to(kApi).size();
  const auto revision = db().data_revision.load();
  ASSERT_TRUE(call("move_message_to_folder", Json{{"messageId", id}, {"targetFolderId", archive_}}).ok);
  EXPECT_EQ(fixture_.requests_to(kApi).size(), requests);
  EXPECT_EQ(db().data_revision.load(), revision);
  EXPECT_EQ(updated_events(), events_before + 2);
}

TEST_F(JmapMessageEditsTest, DeletionDestroysExactlyItsOneEmail) {
  const std::string id = add(inbox_, {"e4", "Weg damit", "", false, 1});
  add(inbox_, {"e5", "bleibt"});
  fixture_.script(std::string(kApi), {jmap_api_answer(R"([["Email/set",{"destroyed":["e4"]},"del0"]])")});
  ASSERT_TRUE(call("delete_message", Json{{"messageId", id}}).ok);
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(calls(), (std::vector<Json>{Json::array({"Email/set", Json{{"accountId", "u1"}, {"destroy", {"e4"}}}, "del0"})}));
  EXPECT_EQ(test::folder_remains(db(), inbox_, "Weg damit"), (test::FolderRemains{true, 1, 0}));
}

TEST_F(JmapMessageEditsTest, FolderWideChangesGoInBatchesOfTwoHundred) {
  for (int i = 0; i < 450; ++i) add(inbox_, {fmt::format("r{}", i), "ungelesen"});
  add(inbox_, {"local-9", "nur hier"});
  std::vector<TestHttpResponse> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(jmap_api_answer(fmt::format(R"([["Email/set",{{"oldState":"m{}","newState":"m{}"}},"mr0"]])", i, i + 1)));
  }
  fixture_.script(std::string(kApi), replies);
  kv_settings_set(db(), jmap_email_state_key("j1"), "m0");
  EXPECT_EQ(call("mark_folder_all_read", Json{{"folderId", inbox_}}).value, 450);
  ASSERT_TRUE(calls_reach(3));
  const auto sent = calls();
  ASSERT_EQ(sent.size(), 3u);
  const std::size_t sizes[] = {200, 200, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].at(0), "Email/set");
    EXPECT_EQ(sent[i].at(2), "mr0");
    const Json& update = sent[i].at(1).at("update");
    EXPECT_EQ(update.size(), sizes[i]);
    for (const auto& [email, patch] : update.items()) EXPECT_EQ(patch, (Json{{"keywords/$seen", true}})) << email;
  }
  EXPECT_TRUE(eventually([&] { return email_state() == "m3"; }));
  EXPECT_EQ(call("mark_folder_all_read", Json{{"folderId", inbox_}}).value, 0);

  // Emptying: the same batches as destroys; a folder with nothing to destroy sends nothing.
  fixture_.script(std::string(kApi), {jmap_api_answer(R"([["Email/set",{},"delb"]])")});
  EXPECT_EQ(call("empty_folder", Json{{"folderId", inbox_}}).value, 450);
  ASSERT_TRUE(calls_reach(6));
  const auto all = calls();
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(all[i].at(2), "delb");
    EXPECT_EQ(all[i].at(1).at("destroy").size(), sizes[i - 3]);
  }
  EXPECT_EQ(test::folder_remains(db(), inbox_, "ungelesen"), (test::FolderRemains{true, 0, 0}));
  EXPECT_EQ(call("empty_folder", Json{{"folderId", archive_}}).value, 0);
  EXPECT_EQ(call("mark_folder_all_read", Json{{"folderId", "nowhere"}}).error(), "Folder not found");
  EXPECT_EQ(f_.invoke("reader-1", "empty_folder", Json{{"folderId", inbox_}}).error(),
            "Disallowed call from a restricted window.");
}

// The user's messages at Cyrus as Python reads them over JMAP: each email id with the
// ids of its mailboxes.
std::map<std::string, std::string> cyrus_mail(const test::CyrusPeer& peer, const std::filesystem::path& dir) {
  const std::string script = std::string(test::kPythonJmapClient) + R"PY(
ids = post([["Email/query", {"accountId": account}, "q"]])[0][1]["ids"]
for e in post([["Email/get", {"accountId": account, "ids": ids, "properties": ["mailboxIds"]}, "g"]])[0][1]["list"]:
    print(e["id"], ",".join(sorted(e["mailboxIds"])))
)PY";
  std::map<std::string, std::string> out;
  for (const auto& text : test::python_output_lines(dir / "cyrus_mail.py", script, {peer.http_url(), peer.user, peer.password})) {
    const auto space = text.find(' ');
    out[text.substr(0, space)] = space == std::string::npos ? "" : text.substr(space + 1);
  }
  return out;
}

// One real server: Cyrus moves a message to the trash and destroys another.
TEST(JmapMessageEditsCyrus, MoveAndDestroy) {
  const auto& cyrus = test::cyrus_peer();
  for (const char* subject : {"edits-move", "edits-destroy"}) {
    test::deliver_to_cyrus(cyrus, std::string("From: ann@example.test\r\nSubject: ") + subject + "\r\n\r\nbody\r\n");
  }
  test::AppFixture f;
  auto& state = *f.state();
  state.http_pool = std::make_shared<HttpSessionPool>();
  const Account account = test::cyrus_jmap_account(cyrus, "cy");
  upsert_account(*state.db, account);
  put_vault_secret(*state.vault, "cy", cyrus.password);
  test::run_task(jmap_sync_mail(*state.http_pool, *state.db, *state.vault, account, SecretString(cyrus.password)));

  auto row = [&](const std::string& subject, const std::string& column) {
    return test::query_texts(*state.db, "SELECT " + column + " FROM messages m JOIN folders f ON f.id = m.folder_id "
                                        "WHERE m.subject = '" + subject + "'").at(0);
  };
  const std::string moved = row("edits-move", "m.id");
  const std::string moved_remote = row("edits-move", "m.remote_uid");
  const std::string destroyed_remote = row("edits-destroy", "m.remote_uid");
  ASSERT_EQ(cyrus_mail(cyrus, state.data_dir).at(moved_remote), row("edits-move", "f.remote_id"));

  const auto r = f.invoke("main", "move_message_special", Json{{"messageId", moved}, {"specialUse", "trash"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(row("edits-move", "f.special_use"), "trash");
  EXPECT_EQ(cyrus_mail(cyrus, state.data_dir).at(moved_remote), row("edits-move", "f.remote_id"));

  ASSERT_TRUE(f.invoke("main", "delete_message", Json{{"messageId", row("edits-destroy", "m.id")}}).ok);
  EXPECT_TRUE(eventually([&] { return !cyrus_mail(cyrus, state.data_dir).contains(destroyed_remote); }));
  EXPECT_TRUE(cyrus_mail(cyrus, state.data_dir).contains(moved_remote));
}

}  // namespace
}  // namespace bv
