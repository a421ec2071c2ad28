// The outbox table: what a queued request becomes, which rows are pending and how
// the pending hint follows them, the failure update, and the two commands of the
// outbox view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/error.h"
#include "storage/db.h"
#include "store/compose_request.h"
#include "store/outbox.h"
#include "support/app_fixture.h"
#include "support/test_database.h"

namespace bv {
namespace {

using ::testing::ElementsAre;

ComposeRequest request_to(std::vector<std::string> to) {
  ComposeRequest r;
  r.account_id = "acc";
  r.to = std::move(to);
  r.subject = "Hello";
  r.text_body = "body";
  return r;
}

void add_account(DatabaseState& db) {
  test::execute(db, "INSERT INTO accounts (id, kind, display_name, email) VALUES ('acc', 'imap_smtp', 'A', 'a@example.test')");
}

TEST(Outbox, QueuedRowHoldsTheRequestAsWritten) {
  test::TempDir dir;
  auto db = test::open_test_database(dir);
  add_account(*db);
  ComposeRequest r = request_to({"Bob <bob@example.test>", "carol@example.test"});
  r.cc = {"dave@example.test"};
  r.in_reply_to = "<x@y>";
  r.attachments = {{"a.txt", "text/plain", "eA=="}};
  r.crypto = MailCryptoSendOptions{false, false, "pgp"};
  db->outbox_pending_hint = false;
  const OutboxItem item = queue_outbox_item(*db, r);
  EXPECT_TRUE(db->outbox_pending_hint);

  const auto stored = load_outbox_item(*db, item.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(outbox_item_to_json(*stored), outbox_item_to_json(item));
  EXPECT_EQ(stored->to_addrs, "Bob <bob@example.test>, carol@example.test");
  EXPECT_EQ(stored->cc_addrs, "dave@example.test");
  EXPECT_EQ(stored->bcc_addrs, "");
  EXPECT_EQ(stored->attachments_json, R"([{"fileName":"a.txt","contentType":"text/plain","contentBase64":"eA=="}])");
  EXPECT_EQ(stored->crypto_json, std::nullopt);  // both flags off: plain mail
  EXPECT_EQ(stored->status, "queued");
  EXPECT_EQ(stored->attempts, 0);
  EXPECT_EQ(stored->last_error, std::nullopt);
  EXPECT_EQ(outbox_item_to_json(*stored).begin().key(), "id");
}

TEST(Outbox, RequestedSigningOrEncryptionIsQueuedWithTheItem) {
  test::TempDir dir;
  auto db = test::open_test_database(dir);
  add_account(*db);
  ComposeRequest r = request_to({"bob@example.test"});
  r.crypto = MailCryptoSendOptions{false, true, "smime"};
  const OutboxItem item = queue_outbox_item(*db, r);
  EXPECT_EQ(load_outbox_item(*db, item.id)->crypto_json, crypto_send_options_to_json(r.crypto));
  EXPECT_EQ(parse_crypto_send_options(load_outbox_item(*db, item.id)->crypto_json).method, "smime");
  r.crypto = MailCryptoSendOptions{false, false, "pgp"};
  EXPECT_EQ(load_outbox_item(*db, queue_outbox_item(*db, r).id)->crypto_json, std::nullopt);
}

TEST(Outbox, PendingRowsOldestFirstBelowFiveAttemptsAndTheHint) {
  test::TempDir dir;
  auto db = test::open_test_database(dir);
  add_account(*db);
  const std::string first = queue_outbox_item(*db, request_to({"one@example.test"})).id;
  const std::string second = queue_outbox_item(*db, request_to({"two@example.test"})).id;
  // Inserted out of order: the time decides, not the row order.
  test::execute(*db, "UPDATE outbox SET created_at_utc = '2020-01-01T00:00:00+00:00' WHERE id = '" + second + "'");

  record_outbox_failure(*db, first, "SMTP-Versand fehlgeschlagen über h:1");
  auto pending = load_pending_outbox_items(*db);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].id, second);
  EXPECT_EQ(pending[1].id, first);
  EXPECT_EQ(pending[1].status, "failed");
  EXPECT_EQ(pending[1].attempts, 1);
  EXPECT_EQ(pending[1].last_error, "SMTP-Versand fehlgeschlagen über h:1");
  EXPECT_TRUE(db->outbox_pending_hint);

  for (int i = 0; i < 4; ++i) record_outbox_failure(*db, first, "again");
  delete_outbox_row(*db, second);
  delete_outbox_row(*db, second);  // gone already: no error
  EXPECT_TRUE(load_pending_outbox_items(*db).empty());
  EXPECT_FALSE(db->outbox_pending_hint);
  EXPECT_TRUE(outbox_item_exists(*db, first));  // five attempts: listed, never sent
  EXPECT_FALSE(outbox_item_exists(*db, second));
  const auto listed = list_outbox_items(*db);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].attempts, 5);
  EXPECT_EQ(listed[0].last_error, "again");
}

TEST(Outbox, AMessageQueuedDuringThePendingQueryKeepsTheHint) {
  test::TempDir dir;
  auto db = test::open_test_database(dir);
  // The insert's hint lands while the query that cannot see its row runs.
  with_connection(*db, [&](sqlite::Connection& conn) {
    conn.trace_statements([&](std::string_view sql) {
      if (sql.find("FROM outbox WHERE attempts") != std::string_view::npos) db->outbox_pending_hint = true;
    });
  });
  EXPECT_TRUE(load_pending_outbox_items(*db).empty());
  EXPECT_TRUE(db->outbox_pending_hint);
}

TEST(Outbox, ListAndDeleteCommands) {
  test::AppFixture f;
  std::mutex mutex;
  std::vector<std::string> events;
  f.shell().set_event_sink([&](std::string_view name, const Json& payload) {
    std::lock_guard lk(mutex);
    events.push_back(std::string(name) + " " + payload.dump());
  });
  auto& db = *f.state()->db;
  add_account(db);
  ComposeRequest r = request_to({"bob@example.test"});
  r.cc = {"carol@example.test"};
  r.bcc = {"dave@example.test"};
  r.html_body = "<p>x</p>";
  r.in_reply_to = "<r@x>";
  r.attachments = {{"a.txt", "text/plain", "eA=="}};
  const OutboxItem item = queue_outbox_item(db, r);
  test::execute(db, "UPDATE outbox SET crypto_json = '{\"sign\":true}' WHERE id = '" + item.id + "'");

  const auto listed = f.invoke("main", "list_outbox");
  ASSERT_TRUE(listed.ok) << listed.error();
  Json expected = outbox_item_to_json(item);
  for (const char* blanked : {"ccAddrs", "bccAddrs", "htmlBody", "textBody"}) expected[blanked] = "";
  expected["inReplyTo"] = nullptr;
  expected["cryptoJson"] = nullptr;
  expected["attachmentsJson"] = "[]";
  EXPECT_EQ(listed.value, Json::array({expected}));
  EXPECT_EQ(f.invoke("compose-1", "list_outbox").error(), "Disallowed call from a restricted window.");

  for (const std::string& id : {item.id, std::string("no-such-item")}) {
    const auto deleted = f.invoke("main", "delete_outbox_item", Json{{"id", id}});
    EXPECT_TRUE(deleted.ok) << deleted.error();
    EXPECT_EQ(deleted.value, nullptr);
  }
  EXPECT_EQ(f.invoke("main", "list_outbox").value, Json::array());
  std::lock_guard lk(mutex);
  EXPECT_THAT(events, ElementsAre("outbox:updated 0", "mail:updated null", "outbox:updated 0", "mail:updated null"));
}

}  // namespace
}  // namespace bv
