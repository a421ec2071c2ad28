// Groupware saves written through to the maker's server: one request per save, POST
// on the collection for an item the server does not know yet (no remote href), PUT on
// the item's own path otherwise. The answer names the href the caller keeps, so the
// next save of the item replaces the server's copy instead of creating another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "groupware/groupware_records.h"

namespace bv {

struct Account;
struct HttpSessionPool;

// The request bodies, as sent.
Json api_calendar_event_body(const CalendarEvent& event);
Json api_contact_body(const Contact& contact);
Json api_task_body(const TaskItem& task);
Json api_note_body(const NoteItem& note);

// The remote href the answer names: a top-level "hrefName" decides, else the one
// inside `wrapper`; nothing when the deciding member is no text or there is none.
std::optional<std::string> api_saved_href(const Json& answer, std::string_view wrapper);

// Each saves the record and returns the server's href for it, or nothing when the
// answer names none. Throws bv::Error from api_request unchanged.
Task<std::optional<std::string>> api_save_calendar_event(HttpSessionPool& pool, const Account& account,
                                                         const SecretString& password, const CalendarEvent& event);
Task<std::optional<std::string>> api_save_contact(HttpSessionPool& pool, const Account& account,
                                                  const SecretString& password, const Contact& contact);
Task<std::optional<std::string>> api_save_task(HttpSessionPool& pool, const Account& account,
                                               const SecretString& password, const TaskItem& task);
Task<std::optional<std::string>> api_save_note(HttpSessionPool& pool, const Account& account,
                                               const SecretString& password, const NoteItem& note);

}  // namespace bv
