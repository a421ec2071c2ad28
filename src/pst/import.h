// One PST item moved into an account: a mail message imported into the account's
// server folder (JMAP Email/import or IMAP APPEND) and handed back as the local copy
// to store, or a contact, event, task or note written through to the maker's server
// (server accounts) and always stored in the local groupware tables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime.h"
#include "base/secret.h"
#include "store/message_store.h"

namespace bv {

struct Account;
struct AppState;
struct PstArchive;
struct PstConvertedMessage;

// Where the mail items of one source folder go. Groupware folders get three empty
// texts; a remote id beginning with "local-" names a folder that exists only here.
struct MigrationTarget {
  std::string folder_id;  // the `folders` row
  std::string remote_id;  // JMAP mailbox id or IMAP mailbox name
  std::string name;
};

// A mail's local copy, or the kind of the groupware record written: "contact",
// "calendar", "task" or "note".
using PstImportOutcome = std::variant<StoredMessage, std::string>;

inline constexpr std::string_view kPstImportLabel = "PST-Import";
inline constexpr std::string_view kNoTargetPasswordText = "Kein Passwort für das Zielkonto verfügbar.";

// "local-pst-{archive id}-{nid}": the remote uid of a copy the server gave no id.
std::string local_pst_uid(std::string_view archive_id, std::uint32_t nid);

// The local copy of a converted message as the store must hold it.
StoredMessage pst_local_copy(const PstConvertedMessage& message, const Account& account,
                             const MigrationTarget& target, std::string remote_uid);

// RFC 8620's UTCDate of an RFC 3339 text: whole seconds, "Z"; nothing when the text
// is no date.
std::optional<std::string> jmap_utc_date(std::string_view rfc3339);

// Moves the item into `outcome`; an error text (thrown) counts against the item only.
// `password` is absent in offline mode, for demo accounts and when the vault had none.
// (The outcome is filled in place: as the task's value a record trips g++ 12's false
// -Wmismatched-new-delete on the coroutine frame.)
Task<void> migrate_pst_item(std::shared_ptr<AppState> state, std::shared_ptr<PstArchive> archive, std::uint32_t nid,
                            const Account& account, const std::optional<SecretString>& password, bool offline,
                            std::string folder_kind, const MigrationTarget& target, PstImportOutcome& outcome);

}  // namespace bv
