// Runs into an IMAP account on a scripted server that can hold an APPEND until the
// test lets it go: a second start while a run is active, cancelling, the vault locking
// during a run, an account without a password, and target folders that cannot be
// made on the server or in the local store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "imap/imap_pool.h"
#include "pst/migration.h"
#include "pst/migration_state.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/folder_store.h"
#include "support/eventually.h"
#include "support/pst_migration_archive.h"
#include "support/scripted_imap_server.h"
#include "support/test_database.h"

namespace bv {
namespace {

using test::PstMigrationApp;
using test::ScriptedImapServer;
using test::ScriptedPeer;

// Answers everything OK; CREATE as told; APPEND with "+", the literal and a UID, the
// first one only once the test releases it.
class GatedImap {
 public:
  explicit GatedImap(std::string create_reply = "OK done", bool gate_first = false)
      : create_reply_(std::move(create_reply)), gated_(gate_first),
        server_([this](ScriptedPeer& p) { serve(p); }, ScriptedImapServer::Tls::implicit) {}
  ~GatedImap() { release(); }

  Account account(std::string id) const {
    Account a;
    a.id = std::move(id);
    a.email = "user@example.test";
    a.imap_host = "127.0.0.1";
    a.imap_port = server_.port();
    return a;
  }
  bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    gated_ = false;
    released_.notify_all();
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::size_t count(std::string_view word) {
    std::size_t n = 0;
    for (const auto& c : commands()) n += c.starts_with(word) ? 1 : 0;
    return n;
  }

 private:
  void serve(ScriptedPeer& p) {
    p.send("* OK ready\r\n");
    for (;;) {
      const std::string line = p.read_line();
      if (line.empty()) return;
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
      }
      if (command.starts_with("LIST")) {
        p.send("* LIST (\\Noselect) \"/\" \"\"\r\n" + tag + " OK done\r\n");
      } else if (command.starts_with("CREATE")) {
        p.send(tag + " " + create_reply_ + "\r\n");
      } else if (command.starts_with("APPEND")) {
        p.send("+ go ahead\r\n");
        const std::size_t size = std::stoul(command.substr(command.rfind('{') + 1));
        std::size_t got = 0;
        while (got < size + 2) {
          const std::string more = p.read_line();
          if (more.empty()) return;
          got += more.size();
        }
        {
          std::unique_lock lock(mutex_);
          holding_ = gated_;
          released_.wait(lock, [this] { return !gated_; });
          holding_ = false;
        }
        p.send(tag + " OK [APPENDUID 1 " + std::to_string(++uid_) + "] done\r\n");
      } else {
        p.send(tag + " OK done\r\n");
      }
    }
  }

  std::string create_reply_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool gated_ = false;
  bool holding_ = false;
  int uid_ = 0;
  std::vector<std::string> commands_;
  ScriptedImapServer server_;  // last: its workers stop before the records go
};

class PstMigrationRuns : public ::testing::Test {
 protected:
  PstMigrationRuns() { clear_imap_session_pool(); }
  ~PstMigrationRuns() override { clear_imap_session_pool(); }
  void add(const GatedImap& server, bool with_password = true) {
    upsert_account(m_.db(), server.account("imap"));
    if (with_password) put_vault_secret(*m_.app().state()->vault, "imap", "secret");
    inbox_ = upsert_folder(m_.db(), "imap", "INBOX", "Posteingang", "inbox", 1, std::nullopt);
  }
  Json chosen() {
    return Json{{"targetAccountId", "imap"},
                {"itemNids", {m_.nid("Willkommen"), m_.nid("Ungelesen"), m_.nid("Zwei Anhänge")}}};
  }
  std::int64_t messages() { return test::query_integer(m_.db(), "SELECT COUNT(*) FROM messages"); }

  PstMigrationApp m_;
  std::string inbox_;
};

TEST_F(PstMigrationRuns, ASecondStartIsRefusedAndCancellingEndsAfterTheCurrentItem) {
  GatedImap server("OK done", true);
  add(server);
  test::CallResult first;
  std::thread runner([&] { first = m_.items(chosen()); });
  ASSERT_TRUE(test::eventually([&] { return server.holding(); }));
  const auto second = m_.tree(Json{{"targetAccountId", "imap"}});
  EXPECT_EQ(second.error(), kMigrationRunningText);
  const auto cancel = m_.app().invoke("main", "pst_cancel_migration");
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.value, nullptr);
  server.release();
  runner.join();

  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["phase"], "cancelled");
  EXPECT_EQ(first.value["doneItems"], 1);
  EXPECT_EQ(first.value["emails"], 1);
  EXPECT_EQ(server.count("APPEND"), 1u);
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(test::query_texts(m_.db(), "SELECT remote_uid FROM messages"), std::vector<std::string>{"1"});
  EXPECT_EQ(load_migration_state(m_.db(), m_.archive_id()).migrated, (PstNidSet{m_.nid("Willkommen")}));
  const auto names = m_.event_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back(), "mail:updated");
  EXPECT_EQ(m_.progress().back(), first.value);

  // The flag went with the run; the next run clears the request it finds and runs through.
  EXPECT_TRUE(m_.app().invoke("main", "pst_cancel_migration").ok);
  const auto next = m_.items(chosen());
  ASSERT_TRUE(next.ok) << next.value;
  EXPECT_EQ(next.value["phase"], "done");
  EXPECT_EQ(next.value["emails"], 3);
}

TEST_F(PstMigrationRuns, TheVaultLockingDuringARunStopsItBeforeTheNextItem) {
  GatedImap server("OK done", true);
  add(server);
  test::CallResult run;
  std::thread runner([&] { run = m_.items(chosen()); });
  ASSERT_TRUE(test::eventually([&] { return server.holding(); }));
  m_.db().locked.store(true);
  server.release();
  runner.join();
  m_.db().locked.store(false);
  ASSERT_TRUE(run.ok) << run.value;
  EXPECT_EQ(run.value["phase"], "cancelled");
  EXPECT_EQ(run.value["lastError"], "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.");
  EXPECT_EQ(server.count("APPEND"), 1u);
}

TEST_F(PstMigrationRuns, WithoutAPasswordNoMailCountsAsMoved) {
  GatedImap server;
  add(server, false);
  const auto r = m_.items(chosen());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["errors"], 3);
  EXPECT_EQ(r.value["emails"], 0);
  EXPECT_EQ(r.value["lastError"], "Kein Passwort für das Zielkonto verfügbar.");
  EXPECT_EQ(messages(), 0);
  EXPECT_TRUE(load_migration_state(m_.db(), m_.archive_id()).migrated.empty());
  EXPECT_TRUE(server.commands().empty());
}

TEST_F(PstMigrationRuns, AFolderThatCannotBeMadeFailsItsMailWithOneError) {
  struct Case {
    std::string create_reply;
    bool row_refused;
    std::string error;  // empty: the folder is made and its mail moved
  };
  const std::vector<Case> cases = {
      {"NO [NOPERM] Permission denied", false, "NO [NOPERM] Permission denied"},
      {"OK done", true, "Ordner abgelehnt"},
      {"NO [ALREADYEXISTS] Mailbox exists", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.create_reply + (c.row_refused ? " + row refused" : ""));
    clear_imap_session_pool();
    PstMigrationApp m;
    GatedImap server(c.create_reply);
    upsert_account(m.db(), server.account("imap"));
    put_vault_secret(*m.app().state()->vault, "imap", "secret");
    if (c.row_refused) {
      test::execute(m.db(), "CREATE TRIGGER refuse_folder BEFORE INSERT ON folders WHEN NEW.name = 'archiv' "
                            "BEGIN SELECT RAISE(ABORT, 'Ordner abgelehnt'); END");
    }
    const auto r = m.tree(Json{{"targetAccountId", "imap"}, {"rootFolderNid", m.folder_nid("archiv")}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["phase"], "done");
    EXPECT_EQ(r.value["doneItems"], 1);
    EXPECT_EQ(server.count("CREATE \"archiv\""), 1u);
    const auto folders = list_folders_with_counts(m.db(), std::string("imap"));
    if (c.error.empty()) {
      EXPECT_EQ(r.value["emails"], 1);
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_EQ(folders[0].remote_id, "archiv");
      EXPECT_EQ(server.count("APPEND \"archiv\""), 1u);
      continue;
    }
    EXPECT_EQ(r.value["errors"], 1);
    EXPECT_EQ(r.value["emails"], 0);
    EXPECT_THAT(r.value["lastError"].get<std::string>(), ::testing::HasSubstr(c.error));
    EXPECT_TRUE(folders.empty());
    EXPECT_EQ(server.count("APPEND"), 0u);
    EXPECT_TRUE(load_migration_state(m.db(), m.archive_id()).migrated.empty());
  }
}

}  // namespace
}  // namespace bv
