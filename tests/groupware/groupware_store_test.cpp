#include <gtest/gtest.h>

#include "groupware/groupware_store.h"
#include "storage/db.h"
#include "support/error_message.h"
#include "support/schema_fixtures.h"
#include "support/test_database.h"

namespace bv {
namespace {

using test::error_message_of;
using test::execute;
using test::query_integer;
using test::query_texts;

class GroupwareStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    execute(*db,
            "INSERT INTO accounts (id, kind, display_name, email) VALUES "
            "('a1', 'imap_smtp', 'A', 'a@example.test'), ('a2', 'imap_smtp', 'B', 'b@example.test')");
  }
  static CalendarEvent event(std::string id, std::string account, std::optional<std::string> href) {
    CalendarEvent e;
    e.id = std::move(id);
    e.account_id = std::move(account);
    e.remote_href = std::move(href);
    e.title = "Title";
    e.start_utc = "2024-05-01T08:00:00Z";
    e.end_utc = "2024-05-01T09:00:00Z";
    e.color = "#2563EB";
    return e;
  }
  static Contact contact(std::string id, std::string account, std::optional<std::string> href) {
    Contact c;
    c.id = std::move(id);
    c.account_id = std::move(account);
    c.remote_href = std::move(href);
    c.display_name = "Name";
    return c;
  }
  test::TempDir dir;
  std::shared_ptr<DatabaseState> db = test::open_test_database(dir);
};

TEST_F(GroupwareStoreTest, EventsAndContactsFindTheirRowByAccountAndHref) {
  upsert_calendar_event(*db, event("e1", "a1", "https://dav/cal/1.ics"));
  auto renamed = event("other-id", "a1", "https://dav/cal/1.ics");
  renamed.title = "Renamed";
  upsert_calendar_event(*db, renamed);  // same account and href: the row e1 is updated
  upsert_calendar_event(*db, event("e2", "a2", "https://dav/cal/1.ics"));  // another account: a row of its own
  EXPECT_EQ(query_texts(*db, "SELECT id || ':' || account_id || ':' || title FROM calendar_events ORDER BY id"),
            (std::vector<std::string>{"e1:a1:Renamed", "e2:a2:Title"}));

  upsert_calendar_event(*db, event("e1", "a1", std::nullopt));  // absent href: kept
  EXPECT_EQ(get_calendar_event(*db, "e1")->remote_href, "https://dav/cal/1.ics");
  upsert_calendar_event(*db, event("e1", "a1", ""));  // empty: no look-up, and it replaces the href
  EXPECT_EQ(get_calendar_event(*db, "e1")->remote_href, "");
  upsert_calendar_event(*db, event("e1", "a2", std::nullopt));  // an id of another account keeps that account
  EXPECT_EQ(get_calendar_event(*db, "e1")->account_id, "a1");
  EXPECT_FALSE(get_calendar_event(*db, "missing"));

  Contact c = contact("c1", "a1", "/card/1.vcf");
  c.photo_data_url = "data:image/png;base64,AAAA";
  upsert_contact(*db, c);
  Contact again = contact("c-new", "a1", "/card/1.vcf");
  again.display_name = "Again";
  again.photo_data_url = " \t\u3000";  // blanks (an ideographic space among them): no photo
  upsert_contact(*db, again);
  EXPECT_EQ(query_texts(*db, "SELECT id || ':' || display_name || ':' || ifnull(photo_data_url, 'NULL') FROM contacts"),
            std::vector<std::string>{"c1:Again:NULL"});
  EXPECT_FALSE(contact_photo_by_href(*db, "a1", "/card/1.vcf"));
  c.photo_data_url = " x ";
  upsert_contact(*db, c);
  EXPECT_EQ(contact_photo_by_href(*db, "a1", "/card/1.vcf"), " x ");
  EXPECT_FALSE(contact_photo_by_href(*db, "a2", "/card/1.vcf"));
  execute(*db, "UPDATE contacts SET photo_data_url = '  '");
  EXPECT_EQ(contact_photo_by_href(*db, "a1", "/card/1.vcf"), "  ");  // blanks stored by others count
  execute(*db, "UPDATE contacts SET photo_data_url = ''");
  EXPECT_FALSE(contact_photo_by_href(*db, "a1", "/card/1.vcf"));
}

TEST_F(GroupwareStoreTest, PulledRecordsKeepWhatOnlyTheLocalStoreHolds) {
  CalendarEvent local = event("e1", "a1", "/cal/1.ics");
  local.rrule = "FREQ=WEEKLY";
  local.reminder_minutes = 15;
  local.color = "#FF0000";
  local.attendees_json = R"([{"email":"b@example.test"}])";
  upsert_calendar_event(*db, local);
  CalendarEvent pulled = event("ics-a1-uid", "a1", "/cal/1.ics");
  pulled.title = "From server";
  pulled.location = "Room";
  pulled.all_day = true;
  pulled.color = "#00FF00";
  merge_pulled_calendar_event(*db, pulled);
  const auto merged = get_calendar_event(*db, "e1");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->title, "From server");
  EXPECT_EQ(merged->location, "Room");
  EXPECT_TRUE(merged->all_day);
  EXPECT_EQ(merged->rrule, "FREQ=WEEKLY");
  EXPECT_EQ(merged->reminder_minutes, 15);
  EXPECT_EQ(merged->color, "#FF0000");
  EXPECT_EQ(merged->attendees_json, local.attendees_json);
  EXPECT_EQ(query_integer(*db, "SELECT COUNT(*) FROM calendar_events"), 1);
  merge_pulled_calendar_event(*db, event("ics-a1-new", "a1", "/cal/2.ics"));  // new: the whole record
  EXPECT_EQ(get_calendar_event(*db, "ics-a1-new")->color, "#2563EB");

  Contact card = contact("c1", "a1", "/card/1.vcf");
  card.photo_data_url = "data:image/png;base64,AAAA";
  card.birthday = "1990-01-01";
  card.addresses_json = R"([{"type":"home","street":"Hauptstr. 1"}])";
  upsert_contact(*db, card);
  Contact pulled_card = contact("vcf-a1-x", "a1", "/card/1.vcf");
  pulled_card.display_name = "Server Name";
  pulled_card.email = "s@example.test";
  merge_pulled_contact(*db, pulled_card);
  EXPECT_EQ(query_texts(*db,
                        "SELECT display_name || '|' || email || '|' || photo_data_url || '|' || birthday || '|' || "
                        "addresses_json FROM contacts"),
            std::vector<std::string>{
                R"(Server Name|s@example.test|data:image/png;base64,AAAA|1990-01-01|[{"type":"home","street":"Hauptstr. 1"}])"});
}

TEST_F(GroupwareStoreTest, TasksNotesAndRefusedWrites) {
  TaskItem t{"t1", "a1", "h1", "Taxes", "", std::nullopt, "normal", false, "2026-01-01T00:00:00+00:00"};
  upsert_task(*db, t);
  t.created_at_utc = "2027-01-01T00:00:00+00:00";
  t.account_id = "a2";
  t.remote_href.reset();
  t.completed = true;
  upsert_task(*db, t);
  EXPECT_EQ(query_texts(*db, "SELECT created_at_utc || '|' || account_id || '|' || remote_href || '|' || completed "
                             "FROM tasks WHERE id = 't1'"),
            std::vector<std::string>{"2026-01-01T00:00:00+00:00|a1|h1|1"});

  EXPECT_EQ(error_message_of([&] { upsert_calendar_event(*db, event("x", "nobody", "/x.ics")); }),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(error_message_of([&] { upsert_note(*db, NoteItem{"n", "nobody", std::nullopt, "", "", "", "u"}); }),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(query_integer(*db, "SELECT (SELECT COUNT(*) FROM calendar_events) + (SELECT COUNT(*) FROM notes)"), 0);

  with_slot(*db, [](DatabaseSlot& slot) { slot.conn.reset(); });
  EXPECT_EQ(error_message_of([&] { list_calendar_events(*db); }), kDatabaseLockedText);
}

TEST_F(GroupwareStoreTest, SearchNotesAndListEvents) {
  const NoteItem notes[] = {
      {"n1", "a1", std::nullopt, "Einkauf", "Milch", "privat", "2024-01-01T00:00:00Z"},
      {"n2", "a2", std::nullopt, "", "50% Rabatt", "", "2024-03-01T00:00:00Z"},
      {"n3", "a1", std::nullopt, "ÄRGER", "", "", "2024-02-01T00:00:00Z"},
      {"n4", "a1", std::nullopt, "", "", "", "2024-04-01T00:00:00Z"},
  };
  for (const auto& n : notes) upsert_note(*db, n);
  auto ids = [&](std::optional<std::string> q) {
    std::vector<std::string> out;
    for (const auto& n : search_notes(*db, q)) out.push_back(n.id);
    return out;
  };
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{"n4", "n2", "n3", "n1"}));
  EXPECT_EQ(ids(" \u3000 "), (std::vector<std::string>{"n4", "n2", "n3", "n1"}));
  EXPECT_EQ(ids("  MILCH "), std::vector<std::string>{"n1"});
  EXPECT_EQ(ids("_"), (std::vector<std::string>{"n2", "n3", "n1"}));
  EXPECT_EQ(ids("%"), (std::vector<std::string>{"n4", "n2", "n3", "n1"}));
  EXPECT_EQ(ids("ärger"), std::vector<std::string>{});  // lower() folds ASCII only
  EXPECT_EQ(ids("RGER"), std::vector<std::string>{"n3"});

  for (const auto& [id, start] : std::vector<std::pair<std::string, std::string>>{
           {"b", "2024-05-01T08:00:00Z"}, {"a", "2024-05-01T08:00:00.5Z"}, {"c", "2024-05-01T08:00:00+00:00"}}) {
    auto e = event(id, "a1", std::nullopt);
    e.start_utc = start;
    upsert_calendar_event(*db, e);
  }
  std::vector<std::string> order;
  for (const auto& e : list_calendar_events(*db)) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));  // by character, not by time
  execute(*db, "UPDATE calendar_events SET is_private = 'yes' WHERE id = 'a'");
  EXPECT_FALSE(get_calendar_event(*db, "a")->is_private);
  execute(*db, "UPDATE calendar_events SET title = X'00' WHERE id = 'b'");
  EXPECT_NE(error_message_of([&] { list_calendar_events(*db); }), "no error");
}

TEST(GroupwareStoreSchemaTest, AnOlderDatabaseMigratedTwiceReadsEveryRecord) {
  test::TempDir dir;
  const auto file = dir.path() / "brivant-desktop.db";
  test::build_schema_fixture(file, 4);
  {
    auto conn = configure_plain_connection(file);
    conn.execute_batch(
        "INSERT INTO calendar_events (id, account_id, remote_href, title, start_utc, end_utc, rrule) "
        "VALUES ('e1', 'a1', '/cal/1.ics', 'Old event', '2024-05-01T08:00:00Z', '2024-05-01T09:00:00Z', 'FREQ=DAILY');"
        "INSERT INTO contacts (id, account_id, remote_href, display_name) VALUES ('c1', 'a1', '/c/1.vcf', 'Old');"
        "INSERT INTO notes (id, account_id, title, updated_at_utc) VALUES ('n1', 'a1', 'Old note', 'u');");
    migrate_schema(conn);
    conn.execute_batch("PRAGMA user_version = 4");
    migrate_schema(conn);  // every added column is there already: each statement fails and is skipped
    auto st = conn.prepare(std::string("SELECT ") + kContactColumns + " FROM contacts");
    ASSERT_TRUE(st.step());
    const Contact c = map_contact_row(st);
    EXPECT_EQ(c.display_name, "Old");
    EXPECT_EQ(c.department, "");
    auto task = conn.prepare(std::string("SELECT ") + kTaskColumns + " FROM tasks");
    ASSERT_TRUE(task.step());
    EXPECT_EQ(map_task_row(task).priority, "normal");
  }
  auto db = test::open_test_database(dir);
  const auto events = list_calendar_events(*db);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].rrule, "FREQ=DAILY");
  EXPECT_EQ(events[0].color, "#2563EB");
  EXPECT_FALSE(events[0].is_private);
  ASSERT_EQ(search_notes(*db, std::nullopt).size(), 1u);
  EXPECT_FALSE(contact_photo_by_href(*db, "a1", "/c/1.vcf"));
}

}  // namespace
}  // namespace bv
