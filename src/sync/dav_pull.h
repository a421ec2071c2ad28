// The CalDAV and CardDAV pull of an account's synchronisation run: one REPORT per
// collection, its events and contacts merged into the local store. It only reads
// from the server and only adds or updates local rows, never wipes what only the
// local store holds, and never fails: every error is absorbed.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/runtime.h"
#include "base/secret.h"

namespace bv {

struct Account;
struct DatabaseState;

// The fixed REPORT bodies (LF line ends, no final line break).
extern const std::string_view kCalendarQueryBody;
extern const std::string_view kAddressBookQueryBody;

// The most a REPORT answer may hold; a longer one fails that collection's pull.
inline constexpr std::size_t kDavReportBodyLimit = 64 * 1024 * 1024;

// The calendar pull, then the contacts pull; each runs whatever the other's outcome.
Task<void> pull_dav_collections(const Account& account, const SecretString& password, DatabaseState& db);

}  // namespace bv
