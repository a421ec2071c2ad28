#include "groupware/groupware_records.h"

#include <array>
#include <limits>
#include <string_view>

#include "base/error.h"
#include "storage/sqlite.h"

namespace bv {
namespace {

constexpr std::array<std::string_view, 19> kEventFields = {
    "id",          "accountId",     "remoteHref",     "title",        "description",
    "location",    "startUtc",      "endUtc",         "allDay",       "color",
    "calendarSlug", "rrule",        "attendeesJson",  "categoriesJson", "reminderMinutes",
    "showAs",      "organizer",     "url",            "isPrivate"};

constexpr std::array<std::string_view, 19> kContactFields = {
    "id",         "accountId",  "remoteHref",    "displayName",   "email",          "phone",     "organization",
    "role",       "notes",      "department",    "birthday",      "anniversary",    "website",   "emailsJson",
    "phonesJson", "addressesJson", "urlsJson",   "categoriesJson", "photoDataUrl"};

constexpr std::array<std::string_view, 9> kTaskFields = {
    "id", "accountId", "remoteHref", "title", "notes", "dueDate", "priority", "completed", "createdAtUtc"};

constexpr std::array<std::string_view, 7> kNoteFields = {"id",   "accountId", "remoteHref",  "title",
                                                         "body", "category",  "updatedAtUtc"};

// Reads as text, or as the empty text when the column holds another storage class.
std::string text_or_empty(const sqlite::Statement& row, int column) {
  return row.column_type(column) == sqlite::ColumnType::text ? row.text(column) : std::string();
}

}  // namespace

const char* const kCalendarEventColumns =
    "id, account_id, remote_href, title, description, location, start_utc, end_utc, all_day, color, "
    "calendar_slug, rrule, attendees_json, categories_json, reminder_minutes, show_as, organizer, url, is_private";
const char* const kContactColumns =
    "id, account_id, remote_href, display_name, email, phone, organization, role, notes, department, birthday, "
    "anniversary, website, emails_json, phones_json, addresses_json, urls_json, categories_json, photo_data_url";
const char* const kTaskColumns =
    "id, account_id, remote_href, title, notes, due_date, priority, completed, created_at_utc";
const char* const kNoteColumns = "id, account_id, remote_href, title, body, category, updated_at_utc";

Json to_json(const CalendarEvent& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["accountId"] = e.account_id;
  j["remoteHref"] = json_or_null(e.remote_href);
  j["title"] = e.title;
  j["description"] = e.description;
  j["location"] = e.location;
  j["startUtc"] = e.start_utc;
  j["endUtc"] = e.end_utc;
  j["allDay"] = e.all_day;
  j["color"] = e.color;
  j["calendarSlug"] = json_or_null(e.calendar_slug);
  j["rrule"] = json_or_null(e.rrule);
  j["attendeesJson"] = json_or_null(e.attendees_json);
  j["categoriesJson"] = json_or_null(e.categories_json);
  j["reminderMinutes"] = json_or_null(e.reminder_minutes);
  j["showAs"] = json_or_null(e.show_as);
  j["organizer"] = json_or_null(e.organizer);
  j["url"] = json_or_null(e.url);
  j["isPrivate"] = e.is_private;
  return j;
}

Json to_json(const Contact& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["accountId"] = c.account_id;
  j["remoteHref"] = json_or_null(c.remote_href);
  j["displayName"] = c.display_name;
  j["email"] = c.email;
  j["phone"] = c.phone;
  j["organization"] = c.organization;
  j["role"] = c.role;
  j["notes"] = c.notes;
  j["department"] = c.department;
  j["birthday"] = json_or_null(c.birthday);
  j["anniversary"] = json_or_null(c.anniversary);
  j["website"] = c.website;
  j["emailsJson"] = json_or_null(c.emails_json);
  j["phonesJson"] = json_or_null(c.phones_json);
  j["addressesJson"] = json_or_null(c.addresses_json);
  j["urlsJson"] = json_or_null(c.urls_json);
  j["categoriesJson"] = json_or_null(c.categories_json);
  j["photoDataUrl"] = json_or_null(c.photo_data_url);
  return j;
}

Json to_json(const TaskItem& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["accountId"] = t.account_id;
  j["remoteHref"] = json_or_null(t.remote_href);
  j["title"] = t.title;
  j["notes"] = t.notes;
  j["dueDate"] = json_or_null(t.due_date);
  j["priority"] = t.priority;
  j["completed"] = t.completed;
  j["createdAtUtc"] = t.created_at_utc;
  return j;
}

Json to_json(const NoteItem& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["accountId"] = n.account_id;
  j["remoteHref"] = json_or_null(n.remote_href);
  j["title"] = n.title;
  j["body"] = n.body;
  j["category"] = n.category;
  j["updatedAtUtc"] = n.updated_at_utc;
  return j;
}

CalendarEvent calendar_event_from_json(const Json& value) {
  const JsonFieldReader r(value, "CalendarEvent", kEventFields);
  CalendarEvent e;
  e.id = r.text("id");
  e.account_id = r.text("accountId");
  e.remote_href = r.optional_text("remoteHref");
  e.title = r.text("title");
  e.description = r.text_or("description", "");
  e.location = r.text_or("location", "");
  e.start_utc = r.text("startUtc");
  e.end_utc = r.text("endUtc");
  e.all_day = r.boolean_or("allDay", false);
  e.color = r.text_or("color", "");
  e.calendar_slug = r.optional_text("calendarSlug");
  e.rrule = r.optional_text("rrule");
  e.attendees_json = r.optional_text("attendeesJson");
  e.categories_json = r.optional_text("categoriesJson");
  if (const auto minutes = r.optional_signed_integer("reminderMinutes", std::numeric_limits<std::int32_t>::min(),
                                                     std::numeric_limits<std::int32_t>::max())) {
    e.reminder_minutes = static_cast<std::int32_t>(*minutes);
  }
  e.show_as = r.optional_text("showAs");
  e.organizer = r.optional_text("organizer");
  e.url = r.optional_text("url");
  e.is_private = r.boolean_or("isPrivate", false);
  return e;
}

Contact contact_from_json(const Json& value) {
  const JsonFieldReader r(value, "Contact", kContactFields);
  Contact c;
  c.id = r.text("id");
  c.account_id = r.text("accountId");
  c.remote_href = r.optional_text("remoteHref");
  c.display_name = r.text("displayName");
  c.email = r.text_or("email", "");
  c.phone = r.text_or("phone", "");
  c.organization = r.text_or("organization", "");
  c.role = r.text_or("role", "");
  c.notes = r.text_or("notes", "");
  c.department = r.text_or("department", "");
  c.birthday = r.optional_text("birthday");
  c.anniversary = r.optional_text("anniversary");
  c.website = r.text_or("website", "");
  c.emails_json = r.optional_text("emailsJson");
  c.phones_json = r.optional_text("phonesJson");
  c.addresses_json = r.optional_text("addressesJson");
  c.urls_json = r.optional_text("urlsJson");
  c.categories_json = r.optional_text("categoriesJson");
  c.photo_data_url = r.optional_text("photoDataUrl");
  return c;
}

TaskItem task_from_json(const Json& value) {
  const JsonFieldReader r(value, "TaskItem", kTaskFields);
  TaskItem t;
  t.id = r.text("id");
  t.account_id = r.text("accountId");
  t.remote_href = r.optional_text("remoteHref");
  t.title = r.text("title");
  t.notes = r.text("notes");
  t.due_date = r.optional_text("dueDate");
  t.priority = r.text("priority");
  t.completed = r.boolean("completed");
  t.created_at_utc = r.text("createdAtUtc");
  return t;
}

NoteItem note_from_json(const Json& value) {
  const JsonFieldReader r(value, "NoteItem", kNoteFields);
  NoteItem n;
  n.id = r.text("id");
  n.account_id = r.text("accountId");
  n.remote_href = r.optional_text("remoteHref");
  n.title = r.text("title");
  n.body = r.text("body");
  n.category = r.text("category");
  n.updated_at_utc = r.text("updatedAtUtc");
  return n;
}

CalendarEvent map_calendar_event_row(const sqlite::Statement& row) {
  CalendarEvent e;
  e.id = row.text(0);
  e.account_id = row.text(1);
  e.remote_href = row.optional_text(2);
  e.title = row.text(3);
  e.description = row.text(4);
  e.location = row.text(5);
  e.start_utc = row.text(6);
  e.end_utc = row.text(7);
  e.all_day = row.integer(8) != 0;
  e.color = row.text(9);
  e.calendar_slug = row.optional_text(10);
  e.rrule = row.optional_text(11);
  e.attendees_json = row.optional_text(12);
  e.categories_json = row.optional_text(13);
  if (const auto minutes = row.optional_integer(14)) {
    if (*minutes < std::numeric_limits<std::int32_t>::min() || *minutes > std::numeric_limits<std::int32_t>::max()) {
      fail("reminder_minutes out of range: {}", *minutes);
    }
    e.reminder_minutes = static_cast<std::int32_t>(*minutes);
  }
  e.show_as = row.optional_text(15);
  e.organizer = row.optional_text(16);
  e.url = row.optional_text(17);
  e.is_private = row.column_type(18) == sqlite::ColumnType::integer && row.integer(18) != 0;
  return e;
}

Contact map_contact_row(const sqlite::Statement& row) {
  Contact c;
  c.id = row.text(0);
  c.account_id = row.text(1);
  c.remote_href = row.optional_text(2);
  c.display_name = row.text(3);
  c.email = row.text(4);
  c.phone = row.text(5);
  c.organization = row.text(6);
  c.role = row.text(7);
  c.notes = row.text(8);
  c.department = text_or_empty(row, 9);
  c.birthday = row.optional_text(10);
  c.anniversary = row.optional_text(11);
  c.website = text_or_empty(row, 12);
  c.emails_json = row.optional_text(13);
  c.phones_json = row.optional_text(14);
  c.addresses_json = row.optional_text(15);
  c.urls_json = row.optional_text(16);
  c.categories_json = row.optional_text(17);
  c.photo_data_url = row.optional_text(18);
  return c;
}

TaskItem map_task_row(const sqlite::Statement& row) {
  TaskItem t;
  t.id = row.text(0);
  t.account_id = row.text(1);
  t.remote_href = row.optional_text(2);
  t.title = row.text(3);
  t.notes = row.text(4);
  t.due_date = row.optional_text(5);
  t.priority = row.text(6);
  t.completed = row.integer(7) != 0;
  t.created_at_utc = row.text(8);
  return t;
}

NoteItem map_note_row(const sqlite::Statement& row) {
  NoteItem n;
  n.id = row.text(0);
  n.account_id = row.text(1);
  n.remote_href = row.optional_text(2);
  n.title = row.text(3);
  n.body = row.text(4);
  n.category = row.text(5);
  n.updated_at_utc = row.text(6);
  return n;
}

}  // namespace bv
