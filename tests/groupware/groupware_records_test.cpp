#include <gtest/gtest.h>

#include "groupware/groupware_records.h"
#include "support/error_message.h"

namespace bv {
namespace {

using test::error_message_of;

TEST(GroupwareRecordsTest, WritesEveryKeyInFieldOrder) {
  CalendarEvent e;
  e.id = "e1";
  e.account_id = "a1";
  e.title = "T";
  e.start_utc = "s";
  e.end_utc = "e";
  e.reminder_minutes = -15;
  EXPECT_EQ(json_to_text(to_json(e)),
            R"({"id":"e1","accountId":"a1","remoteHref":null,"title":"T","description":"","location":"",)"
            R"("startUtc":"s","endUtc":"e","allDay":false,"color":"","calendarSlug":null,"rrule":null,)"
            R"("attendeesJson":null,"categoriesJson":null,"reminderMinutes":-15,"showAs":null,"organizer":null,)"
            R"("url":null,"isPrivate":false})");
  Contact c;
  c.id = "c1";
  c.account_id = "a1";
  c.display_name = "N";
  c.photo_data_url = "data:,";
  EXPECT_EQ(json_to_text(to_json(c)),
            R"({"id":"c1","accountId":"a1","remoteHref":null,"displayName":"N","email":"","phone":"",)"
            R"("organization":"","role":"","notes":"","department":"","birthday":null,"anniversary":null,)"
            R"("website":"","emailsJson":null,"phonesJson":null,"addressesJson":null,"urlsJson":null,)"
            R"("categoriesJson":null,"photoDataUrl":"data:,"})");
  const TaskItem t{"t1", "a1", "h", "Title", "n", std::nullopt, "high", true, "2026-01-01T00:00:00+00:00"};
  EXPECT_EQ(json_to_text(to_json(t)),
            R"({"id":"t1","accountId":"a1","remoteHref":"h","title":"Title","notes":"n","dueDate":null,)"
            R"("priority":"high","completed":true,"createdAtUtc":"2026-01-01T00:00:00+00:00"})");
  const NoteItem n{"n1", "a1", std::nullopt, "T", "B", "C", "u"};
  EXPECT_EQ(json_to_text(to_json(n)),
            R"({"id":"n1","accountId":"a1","remoteHref":null,"title":"T","body":"B","category":"C","updatedAtUtc":"u"})");
  // Each record reads back what it wrote, from the object and from the array form.
  EXPECT_EQ(calendar_event_from_json(to_json(e)), e);
  const Json object = to_json(e);
  Json array = Json::array();
  for (auto it = object.begin(); it != object.end(); ++it) array.push_back(it.value());
  EXPECT_EQ(calendar_event_from_json(array), e);
  EXPECT_EQ(contact_from_json(to_json(c)), c);
  EXPECT_EQ(task_from_json(to_json(t)), t);
  EXPECT_EQ(note_from_json(to_json(n)), n);
}

TEST(GroupwareRecordsTest, ReadersRefuseWhatTheRecordCannotHold) {
  const Json minimal_event = {{"id", "e"}, {"accountId", "a"}, {"title", "T"}, {"startUtc", "s"}, {"endUtc", "e"},
                              {"unknown", 1}};
  const CalendarEvent e = calendar_event_from_json(minimal_event);
  EXPECT_EQ(e.color, "");
  EXPECT_FALSE(e.all_day);
  EXPECT_FALSE(e.reminder_minutes);

  auto without = [](Json j, const char* key) {
    j.erase(key);
    return j;
  };
  auto with = [](Json j, const char* key, Json value) {
    j[key] = std::move(value);
    return j;
  };
  struct Case {
    std::function<void()> read;
    std::string_view error;
  } cases[] = {
      {[&] { calendar_event_from_json(without(minimal_event, "title")); }, "missing field `title`"},
      {[&] { calendar_event_from_json(with(minimal_event, "reminderMinutes", 2147483648LL)); },
       "invalid value: integer 2147483648, expected an integer from -2147483648 to 2147483647 at field "
       "`reminderMinutes`"},
      {[&] { calendar_event_from_json(with(minimal_event, "allDay", "yes")); },
       "invalid type: string, expected a boolean at field `allDay`"},
      {[&] { calendar_event_from_json(Json("x")); }, "invalid type: string \"x\", expected struct CalendarEvent"},
      {[&] { contact_from_json(Json(5)); }, "invalid type: integer `5`, expected struct Contact"},
      {[&] { task_from_json(Json::array({"t", "a"})); }, "invalid length 2, expected struct TaskItem with 9 elements"},
      {[&] {
         task_from_json({{"id", "t"}, {"accountId", "a"}, {"title", "T"}, {"priority", "low"}, {"completed", false},
                         {"createdAtUtc", "c"}});
       },
       "missing field `notes`"},
      {[&] { note_from_json({{"id", "n"}, {"accountId", "a"}, {"title", "T"}, {"body", "B"}, {"updatedAtUtc", "u"}}); },
       "missing field `category`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message_of(c.read), c.error);
  EXPECT_EQ(calendar_event_from_json(with(minimal_event, "reminderMinutes", -2147483648LL)).reminder_minutes,
            -2147483647 - 1);
}

}  // namespace
}  // namespace bv
