// Migration runs into accounts that keep mail only here (offline mode, a demo
// account): the whole archive with its folders poured, reused and created locally,
// the groupware records, re-runs that add nothing, the chosen-items run, its stored
// state, the refusals that come before any event, and a batch the store refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "pst/eml.h"
#include "pst/import.h"
#include "pst/migration_state.h"
#include "pst/state.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "store/accounts.h"
#include "store/auth_badges.h"
#include "store/folder_store.h"
#include "support/folder_fixture.h"
#include "support/pst_migration_archive.h"
#include "support/test_database.h"

namespace bv {
namespace {

using test::PstMigrationApp;

// The kind alone does not keep an account local: a demo account is local by itself, while an IMAP
// or JMAP one needs offline mode as well.
Account local_account(std::string id, AccountKind kind) {
  Account a;
  a.id = std::move(id);
  a.kind = kind;
  a.display_name = "Ziel";
  a.email = "ziel@example.test";
  a.imap_host = "127.0.0.1";
  a.imap_port = 1;  // never reached
  return a;
}

// An account as it looks after a sync, with three folders. "Archiv" has no special use, so only
// its name, compared without regard to case, can match the PST folder "archiv".
struct LocalTarget {
  PstMigrationApp m;
  // Ids of the folder rows here, the values messages.folder_id holds, not the remote names.
  std::string inbox, sent, archive;
  explicit LocalTarget(AccountKind kind) {
    upsert_account(m.db(), local_account("acc", kind));
    inbox = upsert_folder(m.db(), "acc", "INBOX", "Posteingang", "inbox", 1, std::nullopt);
    sent = upsert_folder(m.db(), "acc", "Sent", "Gesendet", "sent", 3, std::nullopt);
    archive = upsert_folder(m.db(), "acc", "Archiv", "Archiv", "custom", 50, std::nullopt);
  }
  std::vector<Folder> folders() { return list_folders_with_counts(m.db(), std::string("acc")); }
  // Any count but one gives a text such as "(2 rows)", which equals no folder id, so a failed
  // comparison shows at once whether the mail is missing or doubled.
  std::string folder_of(const std::string& subject) {
    const auto ids = test::query_texts(m.db(), "SELECT folder_id FROM messages WHERE subject = '" + subject + "'");
    return ids.size() == 1 ? ids[0] : "(" + std::to_string(ids.size()) + " rows)";
  }
};

// The name must match exactly, including case; the first folder in list order wins.
std::string folder_id_named(const std::vector<Folder>& folders, std::string_view name) {
  for (const auto& f : folders) {
    if (f.name == name) return f.id;
  }
  return "(none)";
}

// Both kinds of account must end the same way, so one body checks them in turn, each with a new
// database. Three runs follow on the same target: a first one, a plain repeat and one that skips,
// and the later two depend on what the first has stored.
TEST(PstMigrationLocal, WholeArchiveIntoOfflineAndDemoAccountsStaysLocalAndARerunAddsNothing) {
  for (const bool demo : {false, true}) {
    SCOPED_TRACE(demo ? "demo account" : "offline mode");
    LocalTarget t(demo ? AccountKind::demo : AccountKind::imap_smtp);
    if (!demo) t.m.set_offline(true);
    const auto r = t.m.tree(Json{{"targetAccountId", "acc"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["phase"], "done");
    // Seven mails and one each of contact, event, task and note make the 11; the folders
    // themselves are not items.
    EXPECT_EQ(r.value["totalItems"], 11);
    EXPECT_EQ(r.value["doneItems"], 11);
    EXPECT_EQ(r.value["emails"], 7);
    EXPECT_EQ(r.value["contacts"], 1);
    EXPECT_EQ(r.value["events"], 1);
    EXPECT_EQ(r.value["tasks"], 1);
    EXPECT_EQ(r.value["notes"], 1);
    EXPECT_EQ(r.value["errors"], 0);
    // Without an error the field is present as null, not as an empty text.
    EXPECT_EQ(r.value["lastError"], nullptr);

    // Special folders poured, "archiv" reuses "Archiv", the rest made here only.
    const auto folders = t.folders();
    EXPECT_EQ(t.folder_of("Willkommen"), t.inbox);
    EXPECT_EQ(t.folder_of("Versandt"), t.sent);
    EXPECT_EQ(t.folder_of("Altes"), t.archive);
    // A folder with a "/" in its name stays one folder, as no server restricts the name here, and
    // "Leer" is made although it holds nothing.
    for (const std::string name : {"Projekte", "Kunden/Lieferanten.Nord", "Leer"}) {
      SCOPED_TRACE(name);
      const auto f = load_folder(t.m.db(), folder_id_named(folders, name));
      ASSERT_TRUE(f);
      EXPECT_TRUE(f->remote_id.starts_with("local-pst-folder-")) << f->remote_id;
      EXPECT_EQ(f->special_use, "custom");
      EXPECT_EQ(f->sort_order, 55);
      // "Projekte" hangs below INBOX, because its PST parent was poured into that folder; the
      // other two stand at the top level and have no parent.
      EXPECT_EQ(f->parent_remote_id, name == "Projekte" ? std::optional<std::string>("INBOX") : std::nullopt);
    }
    EXPECT_EQ(t.folder_of("Projektplan"), folder_id_named(folders, "Projekte"));

    // The local copies: the local uid, the label, the flags, a snippet of words.
    const std::string uid = "local-pst-" + t.m.archive_id() + "-" + std::to_string(t.m.nid("Willkommen"));
    // is_read and is_flagged are joined without a bar, so "11" means read and flagged, and the 1
    // after it stands for the attachment. The snippet shows the body's line break as a single
    // blank.
    EXPECT_EQ(test::query_texts(t.m.db(), "SELECT remote_uid || '|' || labels_json || '|' || is_read || is_flagged || "
                                          "'|' || has_attachments || '|' || snippet FROM messages WHERE subject = "
                                          "'Willkommen'"),
              std::vector<std::string>{uid + "|[\"PST-Import\"]|11|1|Inhalt von Willkommen Zweite Zeile"});
    EXPECT_EQ(test::query_texts(t.m.db(), "SELECT is_read || is_flagged FROM messages WHERE subject = 'Ungelesen'"),
              std::vector<std::string>{"00"});
    // The contact's id follows from account and nid in the same way, which keeps it stable across
    // runs.
    EXPECT_EQ(test::query_integer(t.m.db(), "SELECT COUNT(*) FROM contacts WHERE account_id = 'acc' AND id = 'pst-ct-acc-" +
                                                std::to_string(t.m.nid("Erika Muster")) + "'"),
              1);
    EXPECT_EQ(test::query_integer(t.m.db(), "SELECT COUNT(*) FROM calendar_events WHERE account_id = 'acc'"), 1);
    EXPECT_EQ(test::query_integer(t.m.db(), "SELECT COUNT(*) FROM tasks WHERE account_id = 'acc'"), 1);
    EXPECT_EQ(test::query_integer(t.m.db(), "SELECT COUNT(*) FROM notes WHERE account_id = 'acc'"), 1);

    // "preparing" with the file name, one event per folder, the final one, then mail:updated.
    const auto progress = t.m.progress();
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front()["phase"], "preparing");
    EXPECT_EQ(progress.front()["currentFolder"], "migration.pst");
    EXPECT_EQ(progress.front()["totalItems"], 11);
    // A folder can report more than once while its items move, so neighbouring events with the
    // same folder are taken as one. "Posteingang", "Posteingang", "Posteingang/Projekte" becomes
    // two entries. A folder visited again later would still appear twice and fail the check.
    std::vector<std::string> folder_starts;
    for (const auto& p : progress) {
      if (p["phase"] == "migrating" && (folder_starts.empty() || folder_starts.back() != p["currentFolder"])) {
        folder_starts.push_back(p["currentFolder"]);
      }
    }
    // A parent comes before its subfolder, since the child needs the parent's target to hang
    // below, and the empty "Leer" reports too.
    EXPECT_THAT(folder_starts, ::testing::ElementsAre("Posteingang", "Posteingang/Projekte", "Gesendete Elemente",
                                                      "archiv", "Kunden/Lieferanten.Nord", "Leer", "Kontakte",
                                                      "Kalender", "Aufgaben", "Notizen"));
    // The command returns the very state its last progress event carried, so a listener and the
    // caller see the same totals.
    EXPECT_EQ(progress.back(), r.value);
    EXPECT_EQ(t.m.event_names().back(), "mail:updated");

    // Re-runs find their folders again; with skipping nothing is moved at all.
    const std::size_t folder_count = folders.size();
    const auto again = t.m.tree(Json{{"targetAccountId", "acc"}});
    ASSERT_TRUE(again.ok) << again.value;
    // The mails are processed and counted again, but the table below still has 7 rows: "emails"
    // tells what a run handled, not what it added.
    EXPECT_EQ(again.value["emails"], 7);
    EXPECT_EQ(t.folders().size(), folder_count);
    EXPECT_EQ(test::query_integer(t.m.db(), "SELECT COUNT(*) FROM messages"), 7);
    // The recorded events pile up over all runs of this app, so a single run is measured by the
    // difference.
    const std::size_t before_skip = t.m.progress().size();
    const auto skipped = t.m.tree(Json{{"targetAccountId", "acc"}, {"skipAlreadyMigrated", true}});
    ASSERT_TRUE(skipped.ok) << skipped.value;
    EXPECT_EQ(skipped.value["skipped"], 11);
    // Skipped items count as done, so the progress still reaches its total, while the counters per
    // kind stay at 0.
    EXPECT_EQ(skipped.value["doneItems"], 11);
    EXPECT_EQ(skipped.value["emails"], 0);
    EXPECT_EQ(skipped.value["contacts"], 0);
    EXPECT_EQ(t.folders().size(), folder_count);
    // preparing, ten folders, the 10th skipped item, the last one, done.
    EXPECT_EQ(t.m.progress().size() - before_skip, 14u);
  }
}

// Item runs take the list as given. "Willkommen" is listed twice and counted twice, yet only one
// row results, because both passes produce the same uid.
TEST(PstMigrationLocal, ChosenItemsAreMovedAsListedAndTheStateIsStoredWhole) {
  LocalTarget t(AccountKind::demo);
  const std::uint32_t a = t.m.nid("Willkommen"), b = t.m.nid("Ungelesen");
  // The chosen folder overrides the inbox. hideAfterTransfer also puts the moved items among the
  // hidden ones, in the same stored state.
  const auto r = t.m.items(Json{{"targetAccountId", "acc"}, {"itemNids", {a, a, b}}, {"targetFolderId", t.archive},
                                {"hideAfterTransfer", true}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["phase"], "done");
  EXPECT_EQ(r.value["currentFolder"], "Ausgewählte Elemente");
  EXPECT_EQ(r.value["totalItems"], 3);
  EXPECT_EQ(r.value["doneItems"], 3);
  EXPECT_EQ(r.value["emails"], 3);
  EXPECT_EQ(t.folder_of("Willkommen"), t.archive);
  const ArchiveMigrationState state = load_migration_state(t.m.db(), t.m.archive_id());
  // The state holds sets of nids, so the three passes leave two entries.
  EXPECT_EQ(state.migrated, (PstNidSet{a, b}));
  EXPECT_EQ(state.hidden, (PstNidSet{a, b}));
  const Json stored = Json::parse(kv_settings_get(t.m.db(), "pst_mig_" + t.m.archive_id()).value());
  ASSERT_TRUE(stored.is_object());
  // Both lists live under one settings key per archive and are written together; "migrated" is
  // expected first, the order of the stored text rather than of the alphabet.
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.begin().key(), "migrated");
  EXPECT_TRUE(stored.contains("hidden"));

  // No items: "migrating" with 0, "done", then mail:updated; without a folder the inbox.
  const std::size_t before = t.m.progress().size();
  const auto empty = t.m.items(Json{{"targetAccountId", "acc"}, {"itemNids", Json::array()}});
  ASSERT_TRUE(empty.ok) << empty.value;
  const auto progress = t.m.progress();
  // An item run has no "preparing" event, as there is no folder tree to count; even an empty list
  // still reports its start and its end.
  ASSERT_EQ(progress.size() - before, 2u);
  EXPECT_EQ(progress[before]["phase"], "migrating");
  EXPECT_EQ(progress[before]["totalItems"], 0);
  EXPECT_EQ(progress[before + 1]["phase"], "done");
  EXPECT_EQ(t.m.event_names().back(), "mail:updated");
  // "Ungelesen" went to "Archiv" before and is already recorded as migrated. Without
  // skipAlreadyMigrated that does not hold it back, and with no folder named it lands in the
  // inbox.
  ASSERT_TRUE(t.m.items(Json{{"targetAccountId", "acc"}, {"itemNids", {b}}}).ok);
  EXPECT_EQ(test::query_integer(t.m.db(), "SELECT COUNT(*) FROM messages WHERE folder_id = '" + t.inbox + "'"), 1);
}

// All cases share one app on purpose: had a refused call left its run marked as active, the calls
// after it would fail with a different text.
TEST(PstMigrationLocal, RefusalsComeBeforeAnyEventAndLeaveNoRunActive) {
  PstMigrationApp m;
  upsert_account(m.db(), local_account("imap", AccountKind::imap_smtp));
  upsert_account(m.db(), local_account("other", AccountKind::imap_smtp));
  upsert_account(m.db(), local_account("jmap", AccountKind::jmap));
  // A real folder of the wrong account, used both as target and as parent, so what is refused is
  // its owner and not a missing row.
  const std::string foreign = upsert_folder(m.db(), "other", "INBOX", "Posteingang", "inbox", 1, std::nullopt);
  const std::uint32_t nid = m.nid("Willkommen");
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The accounts "imap" and "jmap" have no folders at this point. For JMAP that is a refusal,
  // since an inbox with a server id cannot be made up here; for IMAP the inbox can be created
  // under its fixed name, which is why "imap" fails only for other reasons.
  const std::vector<Case> cases = {
      {"items", {{"targetAccountId", "nobody"}, {"itemNids", {nid}}}, "Zielkonto nicht gefunden."},
      {"tree", {{"targetAccountId", "nobody"}}, "Zielkonto nicht gefunden."},
      {"items", {{"targetAccountId", "imap"}, {"itemNids", {nid}}, {"targetFolderId", "gibt-es-nicht"}},
       "Zielordner nicht gefunden."},
      {"items", {{"targetAccountId", "imap"}, {"itemNids", {nid}}, {"targetFolderId", foreign}},
       "Zielordner gehört nicht zum Zielkonto."},
      {"items", {{"targetAccountId", "jmap"}, {"itemNids", {nid}}},
       "Kein Posteingang im Zielkonto gefunden. Bitte zuerst synchronisieren."},
      {"tree", {{"targetAccountId", "imap"}, {"targetParentFolderId", foreign}},
       "Übergeordneter Zielordner gehört nicht zum Zielkonto."},
      {"tree", {{"targetAccountId", "imap"}, {"rootFolderNid", 0x7FFFFFu}}, "Keine PST-Ordner zur Übertragung gefunden."},
      {"tree", {{"targetAccountId", "imap"}, {"archiveId", "pst-0000000000000000"}}, "PST-Archiv ist nicht geöffnet."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Json args = c.args;
    // The helpers work on the opened archive, so the case with a foreign archiveId invokes the
    // command directly and its own id arrives unchanged.
    const bool other_archive = args.contains("archiveId");
    test::CallResult r;
    if (other_archive) {
      r = m.app().invoke("main", "pst_migrate_folder_tree", args);
    } else {
      r = c.command == "tree" ? m.tree(args) : m.items(args);
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(m.progress().empty());
  // Not even an empty state is written for the archive by a refused call.
  EXPECT_FALSE(kv_settings_get(m.db(), "pst_mig_" + m.archive_id()));
  // The rows that were there are untouched, and no run is left holding the flag.
  EXPECT_EQ(list_folders_with_counts(m.db(), std::string("imap")).size(), 0u);
  // The positive check after eight refusals: a run can start. The empty list moves nothing, but
  // resolving its target already creates the inbox looked at below.
  const auto r = m.items(Json{{"targetAccountId", "imap"}, {"itemNids", Json::array()}});
  EXPECT_TRUE(r.ok) << r.value;
  // The IMAP fallback: a "Posteingang" with remote id INBOX for an account without one;
  // offline a JMAP account gets it too, since its mail stays here.
  EXPECT_EQ(list_folders_with_counts(m.db(), std::string("imap")).at(0).remote_id, "INBOX");
  m.set_offline(true);
  // The same arguments that were refused above; only the offline mode has changed.
  const auto offline = m.items(Json{{"targetAccountId", "jmap"}, {"itemNids", {nid}}});
  ASSERT_TRUE(offline.ok) << offline.value;
  EXPECT_EQ(offline.value["emails"], 1);
  EXPECT_EQ(list_folders_with_counts(m.db(), std::string("jmap")).at(0).remote_id, "INBOX");
}

// Cancelling is a regular end: the call succeeds with the phase "cancelled", and mail:updated is
// still sent.
TEST(PstMigrationLocal, ACancelRequestWhileItemsAreCountedEndsAtTheFirstFolder) {
  LocalTarget t(AccountKind::demo);
  const std::size_t folders = t.folders().size();
  // The handler runs while the event is being sent, so the flag is set after the run has begun and
  // before its first folder, without a second thread or any timing.
  t.m.on_event = [&](std::string_view name, const Json& payload) {
    if (name == "pst:migration-progress" && payload["phase"] == "preparing") {
      t.m.app().state()->pst->migration_cancel->store(true);
    }
  };
  const auto r = t.m.tree(Json{{"targetAccountId", "acc"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["phase"], "cancelled");
  // Still the file name from "preparing", because no folder was entered; for the same reason none
  // was created.
  EXPECT_EQ(r.value["currentFolder"], "migration.pst");
  EXPECT_EQ(r.value["doneItems"], 0);
  EXPECT_EQ(t.folders().size(), folders);
  const auto progress = t.m.progress();
  // Only "preparing" and the final "cancelled".
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["phase"], "preparing");
  EXPECT_EQ(t.m.event_names().back(), "mail:updated");
}

// Checks the local copy by itself, without a run or a database.
TEST(PstMigrationLocal, TheSnippetIsTheTextsWordsCutTo160Characters) {
  PstConvertedMessage message;
  // Each word is followed by a line break, a tab and a blank, and the whole run must shrink to one
  // blank. The umlaut and the sharp s take two bytes each in UTF-8, so a cut counted in bytes
  // would end after 20 words.
  for (int i = 0; i < 100; ++i) message.text_body += "Grüße\r\n\t ";
  message.eml = "x";
  Account account = local_account("acc", AccountKind::demo);
  const StoredMessage copy = pst_local_copy(message, account, {"f", "local-1", "F"}, "uid");
  // 160 code points: 26 words of five letters with their blanks, and four letters more.
  std::string expected;
  // 26 times 6 characters are 156, which leaves 4 of the 160 for the last word.
  for (int i = 0; i < 26; ++i) expected += "Grüße ";
  EXPECT_EQ(copy.snippet, expected + "Grüß");
  EXPECT_EQ(copy.labels, std::vector<std::string>{"PST-Import"});
  EXPECT_EQ(copy.auth_badges, default_auth_badges());
}

// Numbered from 1 in the order they are stored, so a test can tell from the subject which batch of
// 50 a mail falls into.
test::PstFileContent many_mails(int count) {
  test::PstFolderContent inbox;
  inbox.name = "Posteingang";
  for (int i = 1; i <= count; ++i) inbox.messages.push_back(test::pst_mail("Nachricht " + std::to_string(i), "Text"));
  test::PstFileContent content;
  content.folders.push_back(std::move(inbox));
  return content;
}

// Mails are stored in batches of 50, each in full or not at all. Number 7 spoils the first batch,
// so 50 errors are counted for one bad row, while the second batch with numbers 51 to 60 goes
// through.
TEST(PstMigrationLocal, ABatchTheStoreRefusesCountsEveryMessageAndRecordsNone) {
  PstMigrationApp m(many_mails(60));
  upsert_account(m.db(), local_account("acc", AccountKind::demo));
  upsert_folder(m.db(), "acc", "INBOX", "Posteingang", "inbox", 1, std::nullopt);
  // The trigger aborts the insert of this single subject, a failure raised by the database itself
  // in the middle of a batch. It has to exist before the run starts.
  test::execute(m.db(),
                "CREATE TRIGGER refuse_one BEFORE INSERT ON messages WHEN NEW.subject = 'Nachricht 7' "
                "BEGIN SELECT RAISE(ABORT, 'Speicher voll'); END");
  const auto r = m.tree(Json{{"targetAccountId", "acc"}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["phase"], "done");
  EXPECT_EQ(r.value["errors"], 50);
  EXPECT_EQ(r.value["emails"], 10);
  EXPECT_THAT(r.value["lastError"].get<std::string>(), ::testing::HasSubstr("Speicher voll"));
  const ArchiveMigrationState state = load_migration_state(m.db(), m.archive_id());
  // Only stored mails are recorded as migrated; the 49 good ones that shared the batch with number
  // 7 are left out too, as their rows are gone.
  EXPECT_EQ(state.migrated.size(), 10u);
  EXPECT_FALSE(state.migrated.contains(m.nid("Nachricht 7")));
  EXPECT_TRUE(state.migrated.contains(m.nid("Nachricht 60")));
  EXPECT_EQ(test::query_integer(m.db(), "SELECT COUNT(*) FROM messages"), 10);
}

// Reads the settings in the middle of a run, so progress made so far is shown to be on disk before
// the run ends.
TEST(PstMigrationLocal, TheStateIsSavedWholeEvery50Items) {
  PstMigrationApp m(many_mails(60));
  upsert_account(m.db(), local_account("acc", AccountKind::demo));
  upsert_folder(m.db(), "acc", "INBOX", "Posteingang", "inbox", 1, std::nullopt);
  std::optional<std::string> at_fifty;
  m.on_event = [&](std::string_view name, const Json& payload) {
    // Only the first event at 50 is kept, so a later save cannot replace what was stored at that
    // moment.
    if (name == "pst:migration-progress" && payload["doneItems"] == 50 && !at_fifty) {
      at_fifty = kv_settings_get(m.db(), "pst_mig_" + m.archive_id());
    }
  };
  ASSERT_TRUE(m.tree(Json{{"targetAccountId", "acc"}}).ok);
  ASSERT_TRUE(at_fifty);
  const Json stored = Json::parse(*at_fifty);
  // The save comes before the event that reports 50 items, otherwise the handler would find
  // nothing or fewer entries.
  EXPECT_EQ(stored["migrated"].size(), 50u);
  // With nothing hidden the list is written as an empty array, so both keys are there in every
  // save.
  EXPECT_EQ(stored["hidden"], Json::array());
  // The ten items after the last full 50 are saved when the run ends.
  EXPECT_EQ(load_migration_state(m.db(), m.archive_id()).migrated.size(), 60u);
}

}  // namespace
}  // namespace bv
