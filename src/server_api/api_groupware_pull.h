// The groupware and chat phases of a server account's synchronisation: events,
// contacts (with photos), tasks and notes pulled from the server at most once every
// 300 s per account, and the chat channel list on every pass. Neither phase ever
// fails: a failed list skips its kind, a failed store skips its item. The pull only
// adds and updates; it never removes what the server stops listing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "groupware/groupware_records.h"

namespace bv {

struct Account;
struct DatabaseState;
struct HttpSessionPool;

inline constexpr std::chrono::seconds kGroupwarePullInterval{300};
inline constexpr std::size_t kPhotoDownloadsPerPull = 120;
inline constexpr std::size_t kMaxContactPhotoBytes = 1'024'000;

// Pulls the four kinds when the account's last pull began 300 s ago or more (or never
// in this process). The start is recorded before any request, so a failed pull waits
// out the interval too.
Task<void> pull_server_groupware(HttpSessionPool& pool, DatabaseState& db, const Account& account,
                                 const SecretString& password);

// Replaces the account's cached channels when the answer is an object whose
// "channels" member is an array; any other answer or failure changes nothing.
Task<void> pull_chat_channels(HttpSessionPool& pool, DatabaseState& db, const Account& account,
                              const SecretString& password);

// The readers of one list entry; nothing when the entry is no object or has no key.
// Contacts come without photo (the pull adds it).
std::optional<CalendarEvent> read_api_calendar_event(const Json& entry, const Account& account);
std::optional<Contact> read_api_contact(const Json& entry, std::string_view account_id);
std::optional<TaskItem> read_api_task(const Json& entry, std::string_view account_id);
std::optional<NoteItem> read_api_note(const Json& entry, std::string_view account_id);

// "image/png", "image/jpeg", "image/webp" or "image/gif" by the leading bytes, else by
// the declared type (parameters dropped, case ignored); nothing for anything else.
std::optional<std::string> contact_photo_type(std::string_view bytes, std::string_view declared_type);

// The contact's photo as a data URL: the stored one for that href, else a download
// while fewer than kPhotoDownloadsPerPull have been started (`downloads_started`
// counts them). Nothing on any failure, for 0 bytes or more than the cap.
Task<std::optional<std::string>> fetch_contact_photo(HttpSessionPool& pool, DatabaseState& db, const Account& account,
                                                     const SecretString& password, const std::string& remote_href,
                                                     std::size_t& downloads_started);

// Tests move the monotonic clock the pull interval is measured on.
void set_groupware_pull_clock(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace bv
