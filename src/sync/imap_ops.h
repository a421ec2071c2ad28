// Local mail and folder changes of an IMAP account mirrored on its server: flag
// changes, deletions, moves and new folders, each on a pooled session inside the
// two-attempt frame of sync/imap_pool.h. Mailbox names are sent as the caller names
// them (a folder's remote id), quoted; a new folder's name is encoded here.
#pragma once

#include <string>
#include <string_view>

#include "base/runtime.h"
#include "base/secret.h"

namespace bv {

struct Account;
class ImapSession;
struct PooledImapSession;

// A UID is 1 to 20 ASCII digits; any other fails with "Ungültige IMAP-UID abgelehnt".
void validate_imap_uid(std::string_view uid);

// UID STORE of one flag ("\Seen", "\Flagged", "\Deleted" or "\Answered", exactly;
// any other: "Ungültiges IMAP-Flag"), added or removed silently, on a session whose
// mailbox is already selected.
Task<void> imap_store_flags(ImapSession& session, std::string_view uid, std::string_view flag, bool add);

// Expunges what the operation marked: with UIDPLUS only that UID (messages another
// client marked \Deleted stay), without it the whole mailbox. The reply is not
// examined: a refused expunge leaves the message marked, which still counts as done.
Task<void> imap_expunge_marked(PooledImapSession& pooled, std::string_view uid);

// Marks the message \Deleted in `mailbox` and expunges it.
Task<void> imap_delete_by_uid(const Account& account, const SecretString& password, std::string mailbox,
                              std::string uid);

// UID MOVE to `target`; when that fails in any way, UID COPY, \Deleted and the
// expunge. Once the copy went through, a later failure is not retried, so the target
// never receives the message twice.
Task<void> imap_move_by_uid(const Account& account, const SecretString& password, std::string mailbox,
                            std::string uid, std::string target);

// CREATE of the display name in modified UTF-7; gives the encoded name.
Task<std::string> imap_create_folder(const Account& account, const SecretString& password, std::string name);

}  // namespace bv
