// Mail moved into JMAP accounts: the Email/import call as sent and each refusal's text
// against scripted answers, the whole archive into a real Cyrus with its folders made
// by Mailbox/set and every email's receivedAt the PST date, and groupware records of a
// server account written through to the collaboration-server fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "jmap/jmap_sync.h"
#include "net/http_session_pool.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/folder_store.h"
#include "support/brivant_server_fake.h"
#include "support/cyrus_peer.h"
#include "support/groupware_accounts.h"
#include "support/jmap_app_account.h"
#include "support/jmap_fixture_server.h"
#include "support/pst_migration_archive.h"
#include "support/python_client.h"
#include "support/run_task.h"
#include "support/test_database.h"

namespace bv {
namespace {

using test::json_response;
using test::PstMigrationApp;

// A refused item does not fail the call: r.ok stays true and the refusal shows as one error with
// its text. Each case gets its own app and fixture server, so no scripted answer, request or
// message row of one case reaches the next.
TEST(PstMigrationJmap, ImportCallAndItsRefusals) {
  struct Case {
    std::string subject;
    // Empty stands for a server whose session has no uploadUrl.
    std::string answer;  // methodResponses
    std::string error;   // empty: imported
  };
  // The two successes differ in their flags. Of the refusals, a notCreated entry goes into the
  // text as JSON, with description ahead of type although the answer has them the other way round.
  // An answer naming imp0 in neither created nor notCreated gives "Unbekannter Fehler", and one
  // without an Email/import response counts as no answer at all.
  const std::vector<Case> cases = {
      {"Willkommen", R"([["Email/import",{"created":{"imp0":{"id":"E1"}}},"imp_call"]])", ""},
      {"Ungelesen", R"([["Email/import",{"created":{"imp0":{"id":"E2"}}},"imp_call"]])", ""},
      {"Willkommen",
       R"([["Email/import",{"notCreated":{"imp0":{"type":"overQuota","description":"Kein Platz"}}},"imp_call"]])",
       R"(JMAP Email/import fehlgeschlagen: {"description":"Kein Platz","type":"overQuota"})"},
      {"Willkommen", R"([["Email/import",{"created":{}},"imp_call"]])",
       "JMAP Email/import fehlgeschlagen: Unbekannter Fehler"},
      {"Willkommen", R"([["Mailbox/get",{},"other"]])", "JMAP Email/import Antwort fehlt"},
      {"Willkommen", "", "JMAP Server stellt keine uploadUrl bereit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.empty() ? "no upload URL" : c.answer);
    PstMigrationApp m;
    test::JmapFixtureServer fixture;
    test::add_jmap_app_account(m.app(), fixture);
    // No targetFolderId is passed below, so this inbox is where the item has to land. "mI" is its
    // id on the server, the returned string its id here.
    const std::string inbox = upsert_folder(m.db(), "j1", "mI", "Posteingang", "inbox", 1, std::nullopt);
    if (c.answer.empty()) {
      Json session = test::JmapFixtureServer::default_session();
      session.erase("uploadUrl");
      fixture.set_session(session);
    }
    // The blobId handed out here must come back in the import call, which ties the two requests
    // together.
    fixture.script("/jmap/upload/u1/", {json_response(201, R"({"accountId":"u1","blobId":"B1","type":"message/rfc822","size":1})")});
    fixture.script("/jmap/api/", {test::jmap_api_answer(c.answer)});
    const auto r = m.items(Json{{"targetAccountId", "j1"}, {"itemNids", {m.nid(c.subject)}}});
    ASSERT_TRUE(r.ok) << r.value;
    if (!c.error.empty()) {
      EXPECT_EQ(r.value["errors"], 1);
      EXPECT_EQ(r.value["lastError"], c.error);
      // A refusal by the server must leave no local copy either, or the mail would be shown here
      // without existing there.
      EXPECT_EQ(test::query_integer(m.db(), "SELECT COUNT(*) FROM messages"), 0);
      continue;
    }
    EXPECT_EQ(r.value["emails"], 1);
    const auto calls = fixture.requests_to("/jmap/api/");
    // One API request is the whole import: the target mailbox id is already known from the folder
    // row, so nothing is looked up first.
    ASSERT_EQ(calls.size(), 1u);
    const Json body = Json::parse(calls[0].body);
    EXPECT_EQ(body["using"], Json::parse(R"(["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"])"));
    // Among the imported cases "Willkommen" is both read and flagged and "Ungelesen" neither, so
    // one bool picks the keywords here and the expected id below. An unread mail sends an empty
    // keywords object, not a missing one.
    const bool read = c.subject == "Willkommen";
    Json email{{"blobId", "B1"}, {"mailboxIds", {{"mI", true}}},
               {"keywords", read ? Json{{"$seen", true}, {"$flagged", true}} : Json::object()},
               {"receivedAt", "2023-11-14T22:15:23Z"}};
    EXPECT_EQ(body["methodCalls"], Json::array({Json::array({"Email/import",
                                                             Json{{"accountId", "u1"}, {"emails", {{"imp0", email}}}},
                                                             "imp_call"})}));
    // The upload is the message itself.
    const auto uploads = fixture.requests_to("/jmap/upload/u1/");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(test::judged_mail(uploads[0].body).subject, c.subject);
    // The row takes the server's email id as its uid and our own folder id, not "mI". The time is
    // the instant sent as receivedAt, written with "+00:00" instead of "Z".
    EXPECT_EQ(test::query_texts(m.db(), "SELECT remote_uid || '|' || received_at_utc || '|' || folder_id FROM messages"),
              std::vector<std::string>{std::string(read ? "E1" : "E2") + "|2023-11-14T22:15:23+00:00|" + inbox});
  }
}

// Every email of the Cyrus user: subject, receivedAt, mailbox names, the message.
struct CyrusMail {
  std::string received_at;
  // Full path from the top, such as "Inbox/Projekte"; an email in several mailboxes has them
  // sorted and joined by commas.
  std::string mailbox;
  test::JudgedMail judged;
};

// Keyed by subject, so the mails need distinct subjects: of two alike only the one printed last
// would remain.
std::map<std::string, CyrusMail> cyrus_mails(const test::CyrusPeer& peer, const std::filesystem::path& dir) {
  // The prepended client brings the login and the post helper. Base64 keeps the message's own tabs
  // and line breaks out of the output, so one line stays one email.
  const std::string script = std::string(test::kPythonJmapClient) + R"PY(
boxes = {b["id"]: b for b in post([["Mailbox/get", {"accountId": account}, "m"]])[0][1]["list"]}
def path(box):
    return (path(boxes[box["parentId"]]) + "/" if box.get("parentId") else "") + box["name"]
ids = post([["Email/query", {"accountId": account}, "q"]])[0][1]["ids"]
for e in post([["Email/get", {"accountId": account, "ids": ids, "properties": ["mailboxIds", "receivedAt", "blobId"]}, "g"]])[0][1]["list"]:
    link = session["downloadUrl"].replace("{accountId}", account).replace("{blobId}", e["blobId"]).replace("{name}", "m.eml").replace("{type}", "message/rfc822")
    raw = urllib.request.urlopen(urllib.request.Request(urllib.parse.urljoin(url + "/", link), headers=auth)).read()
    print(e["receivedAt"] + "\t" + ",".join(sorted(path(boxes[b]) for b in e["mailboxIds"])) + "\t" + base64.b64encode(raw).decode())
)PY";
  std::map<std::string, CyrusMail> out;
  for (const auto& line : test::python_output_lines(dir / "cyrus_pst_mails.py", script, {peer.http_url(), peer.user, peer.password})) {
    // For "2023-11-14T22:15:23Z", tab, "Sent", tab, a is 20 and b is 25: the date is the first 20
    // characters, the mailbox the 4 from position 21, and the message everything from 26 on.
    const std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
    const auto raw = base64_decode(line.substr(b + 1)).value();
    CyrusMail m{line.substr(0, a), line.substr(a + 1, b - a - 1), test::judged_mail(std::string(raw.begin(), raw.end()))};
    // The subject is copied into the map as key before the assignment empties m, since std::move
    // by itself moves nothing.
    out[m.judged.subject] = std::move(m);
  }
  return out;
}

TEST(PstMigrationJmap, WholeArchiveIntoCyrus) {
  const auto& cyrus = test::cyrus_peer();
  PstMigrationApp m;
  auto& state = *m.app().state();
  // The pool has to be in place before the first sync, which dereferences it.
  state.http_pool = std::make_shared<HttpSessionPool>();
  const Account account = test::cyrus_jmap_account(cyrus, "cy");
  upsert_account(m.db(), account);
  // The migration is given only the account id, so the password must be in the vault under that
  // id; the syncs here get it as an argument.
  put_vault_secret(*state.vault, "cy", cyrus.password);
  // Syncing first gives the account its local folder rows, as it would have in use, and a message
  // count that the later sync can be compared with.
  test::run_task(jmap_sync_mail(*state.http_pool, m.db(), *state.vault, account, SecretString(cyrus.password)));
  const auto oracle = test::readpst_mails(m.path());

  const auto r = m.tree(Json{{"targetAccountId", "cy"}});
  ASSERT_TRUE(r.ok) << r.value;
  // Cyrus refuses a mailbox name holding its separator: that folder's mail stays
  // unmoved, counted once.
  EXPECT_EQ(r.value["errors"], 1) << r.value;
  EXPECT_EQ(r.value["lastError"], "JMAP Mailbox/set fehlgeschlagen: Invalid mailbox name");
  // Seven mails less "Lieferung", the one in the refused folder. The refusal does not stop the
  // folders around it.
  EXPECT_EQ(r.value["emails"], 6);
  const auto mails = cyrus_mails(cyrus, state.data_dir);
  EXPECT_FALSE(mails.contains("Lieferung"));
  for (const auto& [subject, fixture] : test::pst_migration_mails()) {
    SCOPED_TRACE(subject);
    if (subject == "Lieferung") continue;
    ASSERT_TRUE(mails.contains(subject));
    const CyrusMail& mail = mails.at(subject);
    EXPECT_EQ(mail.received_at, "2023-11-14T22:15:23Z");
    EXPECT_EQ(mail.judged, oracle.at(subject));
  }
  // The PST inbox is poured into the existing one, so its subfolder hangs below "Inbox" and no
  // "Posteingang" appears in the path.
  EXPECT_EQ(mails.at("Projektplan").mailbox, "Inbox/Projekte");
  EXPECT_EQ(mails.at("Versandt").mailbox, "Sent");
  // The server's ids are the local copies' uids, so a sync finds them in place.
  const std::int64_t stored = test::query_integer(m.db(), "SELECT COUNT(*) FROM messages");
  // If the uids differed from the server's ids, this sync would add a second row for each migrated
  // mail and the count would grow.
  test::run_task(jmap_sync_mail(*state.http_pool, m.db(), *state.vault, account, SecretString(cyrus.password)));
  EXPECT_EQ(test::query_integer(m.db(), "SELECT COUNT(*) FROM messages"), stored);
}

// A server that answers 500 costs the record only its remote_href: it is still stored, still
// counted as done, and no error is reported.
TEST(PstMigrationJmap, GroupwareOfAServerAccountIsWrittenThroughAndAlwaysStoredHere) {
  for (const bool server_fails : {false, true}) {
    SCOPED_TRACE(server_fails ? "server fails" : "server saves");
    PstMigrationApp m;
    test::BrivantServerFake fake;
    test::add_groupware_server_account(m.app(), fake, "srv");
    const int status = server_fails ? 500 : 201;
    // The name sits at the top level for contacts and notes, but inside "event" and "task" for the
    // other two, so each kind has to be read in its own way.
    fake.route("POST", "/api/mail/contacts", json_response(status, R"({"hrefName":"c-1.vcf"})"));
    fake.route("POST", "/api/mail/calendar/events", json_response(status, R"({"event":{"hrefName":"e-1.ics"}})"));
    fake.route("POST", "/api/mail/tasks", json_response(status, R"({"task":{"hrefName":"t-1.json"}})"));
    fake.route("POST", "/api/mail/notes", json_response(status, R"({"hrefName":"n-1.json"})"));
    Json args{{"targetAccountId", "srv"}, {"rootFolderNid", m.folder_nid("Kontakte")}};
    // One run per folder, each holding a single record, which fixes the order of the requests
    // checked below.
    for (const std::string folder : {"Kontakte", "Kalender", "Aufgaben", "Notizen"}) {
      args["rootFolderNid"] = m.folder_nid(folder);
      const auto r = m.tree(args);
      ASSERT_TRUE(r.ok) << r.value;
      EXPECT_EQ(r.value["errors"], 0);
      EXPECT_EQ(r.value["doneItems"], 1);
    }
    // The same four requests in both rounds: a failed one is not sent again.
    EXPECT_THAT(test::api_request_lines(fake),
                ::testing::ElementsAre("POST /api/mail/contacts", "POST /api/mail/calendar/events",
                                       "POST /api/mail/tasks", "POST /api/mail/notes"));
    // COALESCE turns a missing href into "-", so the one-element list checks both that there is
    // exactly one row and whether it is linked to the server.
    EXPECT_EQ(test::query_texts(m.db(), "SELECT COALESCE(remote_href, '-') FROM contacts WHERE account_id = 'srv'"),
              std::vector<std::string>{server_fails ? "-" : "c-1.vcf"});
    EXPECT_EQ(test::query_texts(m.db(), "SELECT COALESCE(remote_href, '-') FROM calendar_events WHERE account_id = 'srv'"),
              std::vector<std::string>{server_fails ? "-" : "e-1.ics"});
    EXPECT_EQ(test::query_texts(m.db(), "SELECT COALESCE(remote_href, '-') FROM tasks WHERE account_id = 'srv'"),
              std::vector<std::string>{server_fails ? "-" : "t-1.json"});
    EXPECT_EQ(test::query_texts(m.db(), "SELECT COALESCE(remote_href, '-') FROM notes WHERE account_id = 'srv'"),
              std::vector<std::string>{server_fails ? "-" : "n-1.json"});
  }
}

}  // namespace
}  // namespace bv
