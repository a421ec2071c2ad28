// The four groupware records every synchronising subsystem, import and command
// writes: their fields, their JSON form (every key in field order, absent values as
// null) and the mapping of a table row to a record. Nothing here touches the
// database; the reads and writes are in groupware_store.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace bv {

namespace sqlite {
class Statement;
}

struct CalendarEvent {
  std::string id;
  std::string account_id;
  std::optional<std::string> remote_href;
  std::string title;
  std::string description;
  std::string location;
  std::string start_utc;
  std::string end_utc;
  bool all_day = false;
  std::string color;
  std::optional<std::string> calendar_slug;
  std::optional<std::string> rrule;
  std::optional<std::string> attendees_json;
  std::optional<std::string> categories_json;
  std::optional<std::int32_t> reminder_minutes;
  std::optional<std::string> show_as;
  std::optional<std::string> organizer;
  std::optional<std::string> url;
  bool is_private = false;

  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

struct Contact {
  std::string id;
  std::string account_id;
  std::optional<std::string> remote_href;
  std::string display_name;
  std::string email;
  std::string phone;
  std::string organization;
  std::string role;
  std::string notes;
  std::string department;
  std::optional<std::string> birthday;
  std::optional<std::string> anniversary;
  std::string website;
  std::optional<std::string> emails_json;
  std::optional<std::string> phones_json;
  std::optional<std::string> addresses_json;
  std::optional<std::string> urls_json;
  std::optional<std::string> categories_json;
  std::optional<std::string> photo_data_url;

  friend bool operator==(const Contact&, const Contact&) = default;
};

struct TaskItem {
  std::string id;
  std::string account_id;
  std::optional<std::string> remote_href;
  std::string title;
  std::string notes;
  std::optional<std::string> due_date;
  std::string priority;  // "low", "normal" or "high"
  bool completed = false;
  std::string created_at_utc;

  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};

struct NoteItem {
  std::string id;
  std::string account_id;
  std::optional<std::string> remote_href;
  std::string title;
  std::string body;
  std::string category;
  std::string updated_at_utc;

  friend bool operator==(const NoteItem&, const NoteItem&) = default;
};

Json to_json(const CalendarEvent& event);
Json to_json(const Contact& contact);
Json to_json(const TaskItem& task);
Json to_json(const NoteItem& note);

// Each reader takes the object or the array form; unknown keys are ignored, a
// missing required key, a wrong type or a reminder outside 32 bits throws bv::Error
// with the JSON reader's text.
CalendarEvent calendar_event_from_json(const Json& value);
Contact contact_from_json(const Json& value);
TaskItem task_from_json(const Json& value);
NoteItem note_from_json(const Json& value);

// The select lists in field order, and the mapping of one row of them. A column of
// the wrong storage class throws the SQLite layer's error, except that `is_private`
// reads as false and `department` and `website` as empty text when they cannot be
// read as their type.
extern const char* const kCalendarEventColumns;
extern const char* const kContactColumns;
extern const char* const kTaskColumns;
extern const char* const kNoteColumns;
CalendarEvent map_calendar_event_row(const sqlite::Statement& row);
Contact map_contact_row(const sqlite::Statement& row);
TaskItem map_task_row(const sqlite::Statement& row);
NoteItem map_note_row(const sqlite::Statement& row);

}  // namespace bv
