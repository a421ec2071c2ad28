// The calendar events and contact cards of a JMAP account, pulled whole at the end of
// each mail synchronisation and stored as local groupware rows. One way only: nothing
// is written back or deleted, and no failure reaches the user.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "groupware/groupware_records.h"

namespace bv {

struct Account;
struct DatabaseState;
struct HttpSessionPool;
struct JmapSession;

// A JSCalendar event as a local row "jmap-{account}-{id}"; nothing without a usable
// id or start. A "start" in a "timeZone" of the system's zone database is read in
// that zone, and an ISO 8601 "duration" gives the end (else one hour).
std::optional<CalendarEvent> calendar_event_from_jmap(const Json& event, std::string_view account_id,
                                                      std::string_view color);
// A JSContact card as a local row "jmap-{account}-{id}"; nothing without a usable id.
std::optional<Contact> contact_from_jmap(const Json& card, std::string_view account_id);

// CalendarEvent/get and ContactCard/get, each only when the session has both the
// account id and the capability for it; each object stored with its upsert.
Task<void> jmap_sync_calendars_contacts(HttpSessionPool& pool, const JmapSession& session, DatabaseState& db,
                                        const Account& account, const SecretString& password);

}  // namespace bv
