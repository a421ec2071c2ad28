// The program's own changes to a JMAP account's mail: destroying, moving and patching
// one message, each one request with one method call (mailboxes: jmap_mailbox_edits.h).
// Refused changes become errors, and the stored Email state moves past the program's
// own change only when nothing else happened in between. Nothing here changes local
// rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"

namespace bv {

struct Account;
struct DatabaseState;
struct HttpSessionPool;

// The stored Email state of an account's synchronisation.
std::string jmap_email_state_key(std::string_view account_id);

// Email/set destroy of one message ("del0"). Throws bv::Error.
Task<void> jmap_destroy_emails(HttpSessionPool& pool, DatabaseState& db, const Account& account,
                               const SecretString& password, std::string remote_id);
// Email/set of one message's whole mailboxIds to the target ("mv0"). Throws bv::Error.
Task<void> jmap_move_emails(HttpSessionPool& pool, DatabaseState& db, const Account& account,
                            const SecretString& password, std::string remote_id, std::string mailbox_id);
// Email/set of one message with `patch` (paths such as "keywords/$seen" to values)
// under `call_id`. Throws bv::Error.
Task<void> jmap_update_email(HttpSessionPool& pool, DatabaseState& db, const Account& account,
                             const SecretString& password, std::string remote_id, Json patch, std::string call_id);

// Throws "JMAP Email/set Fehler: {}" for an error answer, "JMAP Email/set {} Fehler: {}"
// for the first non-empty notUpdated, notDestroyed or notCreated; passes otherwise.
void check_jmap_set_response(const std::vector<Json>& responses, std::string_view call_id);

// Moves the stored Email state from the answer's oldState to its newState when it
// equals oldState exactly. Blocking; never fails.
void advance_jmap_email_state(DatabaseState& db, std::string_view account_id, const std::vector<Json>& responses,
                              std::string_view call_id);

}  // namespace bv
