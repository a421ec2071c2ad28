// The whole archive moved into a real Dovecot, for a user with the separator "/" and
// one with ".": the PST inbox poured into INBOX with its subfolder below it, sent
// items into Sent, "archiv" into the existing "Archiv", a name holding the separator
// kept as one mailbox; every message read back over IMAP by Python's imaplib and
// judged against readpst's .eml of the same item; then an account sync that adds no
// message and a re-run that skips everything and creates nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/base64.h"
#include "imap/imap_pool.h"
#include "pst/migration_state.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/folder_store.h"
#include "sync/account_sync.h"
#include "support/dovecot_peer.h"
#include "support/pst_migration_archive.h"
#include "support/python_client.h"
#include "support/run_task.h"
#include "support/test_database.h"
#include "support/test_pki.h"

namespace bv {
namespace {

using test::dovecot_peer;
using test::DovecotUser;

// One message as the server holds it.
struct ServerMail {
  std::string mailbox;
  std::set<std::string> flags;
  test::JudgedMail judged;
};

// Creates `create` (when given), then every message of every mailbox: name, flags and
// the whole message in Base64, one line each.
std::vector<ServerMail> server_mails(const DovecotUser& user, const std::string& create = {}) {
  const std::string script = R"PY(
import base64, imaplib, re, ssl, sys
box = imaplib.IMAP4_SSL("127.0.0.1", int(sys.argv[1]), ssl_context=ssl.create_default_context(cafile=sys.argv[2]))
box.login(sys.argv[3], sys.argv[4])
if sys.argv[5]:
    box.create(sys.argv[5])
for line in box.list()[1]:
    name = re.match(rb'\([^)]*\) (?:NIL|"[^"]*") (.*)$', line).group(1).strip(b'"').decode()
    box.select('"' + name + '"', readonly=True)
    typ, data = box.uid('FETCH', '1:*', '(FLAGS BODY.PEEK[])')
    for part in data:
        if not isinstance(part, tuple):
            continue
        flags = re.search(rb'FLAGS \(([^)]*)\)', part[0]).group(1).decode()
        print(name + "\t" + flags + "\t" + base64.b64encode(part[1]).decode())
)PY";
  std::vector<ServerMail> out;
  for (const auto& line : test::python_output_lines(dovecot_peer().dir / "read_mails.py", script,
                                                    {std::to_string(dovecot_peer().imaps_port),
                                                     test::test_pki().ca_cert, user.login, user.password, create})) {
    const std::size_t a = line.find('\t'), b = line.find('\t', a + 1);
    ServerMail m;
    m.mailbox = line.substr(0, a);
    std::istringstream flags(line.substr(a + 1, b - a - 1));
    for (std::string f; flags >> f;) m.flags.insert(f);
    const auto raw = base64_decode(line.substr(b + 1)).value();
    m.judged = test::judged_mail(std::string(raw.begin(), raw.end()));
    out.push_back(std::move(m));
  }
  return out;
}

std::set<std::string> mailboxes_of(const std::vector<ServerMail>& mails) {
  std::set<std::string> out;
  for (const auto& m : mails) out.insert(m.mailbox);
  return out;
}

std::size_t appends(const std::vector<test::DovecotConnection>& connections) {
  std::size_t n = 0;
  for (const auto& c : connections) n += c.count("APPEND");
  return n;
}

class PstMigrationDovecot : public ::testing::Test {
 protected:
  PstMigrationDovecot() { clear_imap_session_pool(); }
  ~PstMigrationDovecot() override { clear_imap_session_pool(); }
  AccountSyncServices services() {
    auto& s = *m_.app().state();
    return {m_.app().app(), s.db, s.vault, s.http_pool};
  }
  std::int64_t messages() { return test::query_integer(m_.db(), "SELECT COUNT(*) FROM messages"); }

  test::PstMigrationApp m_;
};

TEST_F(PstMigrationDovecot, WholeArchiveIntoBothSeparatorLayouts) {
  const auto oracle = test::readpst_mails(m_.path());
  ASSERT_EQ(oracle.size(), test::pst_migration_mails().size());
  for (const DovecotUser* user : {&dovecot_peer().alice, &dovecot_peer().bob}) {
    const bool dot = user == &dovecot_peer().bob;
    const std::string id = dot ? "bob" : "alice", sep = dot ? "." : "/";
    SCOPED_TRACE(id);
    upsert_account(m_.db(), test::dovecot_account(*user, id));
    put_vault_secret(*m_.app().state()->vault, id, user->password);
    server_mails(*user, "Archiv");
    test::run_task(run_account_sync(services(), id));
    const std::int64_t before = messages();
    const auto connections = test::dovecot_connections(*user);

    const auto r = m_.tree(Json{{"targetAccountId", id}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["phase"], "done");
    // With "." the server refuses the "/" inside "Kunden/Lieferanten_Nord": one error,
    // and its mail is not recorded.
    EXPECT_EQ(r.value["emails"], dot ? 6 : 7);
    EXPECT_EQ(r.value["errors"], dot ? 1 : 0);
    if (dot) {
      EXPECT_THAT(r.value["lastError"].get<std::string>(), ::testing::HasSubstr("Character not allowed"));
    }
    EXPECT_EQ(r.value["contacts"], 1);
    EXPECT_EQ(r.value["notes"], 1);
    EXPECT_EQ(test::query_integer(m_.db(), "SELECT COUNT(*) FROM contacts WHERE id LIKE 'pst-ct-" + id + "-%'"), 1);
    EXPECT_EQ(test::query_integer(m_.db(), "SELECT COUNT(*) FROM tasks WHERE id LIKE 'pst-tk-" + id + "-%'"), 1);
    EXPECT_EQ(appends(test::dovecot_connections_since(*user, connections)), dot ? 6u : 7u);

    // Each message where it belongs, as readpst reads the same item, with its flags.
    const std::map<std::string, std::string> expected_mailbox = {
        {"Posteingang", "INBOX"},
        {"Posteingang/Projekte", "INBOX" + sep + "Projekte"},
        {"Gesendete Elemente", "Sent"},
        {"archiv", "Archiv"},
        {"Kunden/Lieferanten.Nord", "Kunden_Lieferanten.Nord"}};
    const auto mails = server_mails(*user);
    std::size_t seen = 0;
    for (const auto& [subject, fixture] : test::pst_migration_mails()) {
      SCOPED_TRACE(subject);
      const auto found = std::find_if(mails.begin(), mails.end(), [&](const auto& s) { return s.judged.subject == subject; });
      if (dot && fixture.folder_path.starts_with("Kunden")) {
        EXPECT_EQ(found, mails.end());
        continue;
      }
      ASSERT_NE(found, mails.end());
      ++seen;
      EXPECT_EQ(found->mailbox, expected_mailbox.at(fixture.folder_path));
      EXPECT_EQ(found->judged, oracle.at(subject));
      EXPECT_EQ(found->flags.contains("\\Seen"), fixture.read);
      EXPECT_EQ(found->flags.contains("\\Flagged"), fixture.flagged);
    }
    EXPECT_EQ(mails.size(), seen);

    // The next sync finds every appended message under its own row.
    const std::int64_t after = messages();
    EXPECT_EQ(after - before, dot ? 6 : 7);
    test::run_task(run_account_sync(services(), id));
    EXPECT_EQ(messages(), after);

    // Again with skipping: nothing sent, no mailbox and no folder made (bob's refused
    // folder is tried again, and refused again).
    const auto folders = list_folders_with_counts(m_.db(), id).size();
    const auto boxes = mailboxes_of(mails);
    const auto before_rerun = test::dovecot_connections(*user);
    const auto again = m_.tree(Json{{"targetAccountId", id}, {"skipAlreadyMigrated", true}});
    ASSERT_TRUE(again.ok) << again.value;
    EXPECT_EQ(again.value["skipped"], dot ? 10 : 11);
    EXPECT_EQ(again.value["emails"], 0);
    EXPECT_EQ(again.value["errors"], dot ? 1 : 0);
    EXPECT_EQ(list_folders_with_counts(m_.db(), id).size(), folders);
    EXPECT_EQ(mailboxes_of(server_mails(*user)), boxes);
    EXPECT_EQ(appends(test::dovecot_connections_since(*user, before_rerun)), 0u);
  }
}

}  // namespace
}  // namespace bv
