// Local mail and folder changes of an IMAP account mirrored on its server: flag
// changes, deletions, moves and new folders, each on a pooled session inside the
// two-attempt frame of imap/imap_pool.h. Mailbox names are sent as the caller names
// them (a folder's remote id), quoted; a new folder's name is encoded here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime.h"
#include "base/secret.h"

namespace bv {

struct Account;
struct DatabaseState;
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
// never receives the message twice. Gives the message's UID in `target`: the one a
// COPYUID code names, else the one UID that a search of `target` for the Message-ID
// `message_id` finds; none when neither tells (a UID is valid in its own mailbox only).
Task<std::optional<std::string>> imap_move_by_uid(const Account& account, const SecretString& password,
                                                  std::string mailbox, std::string uid, std::string target,
                                                  std::string message_id = {});

// The moves an earlier process began and left pending (it died before the server
// answered): each is made again, which moves the message if it is still in its
// source mailbox and otherwise finds it by its Message-ID in the target, and the row
// takes its UID there; a move the server refuses is undone. A failure of the
// connection fails the call and leaves the rest for the next run.
Task<void> finish_leftover_imap_moves(const Account& account, const SecretString& password, DatabaseState& db);

// Longest UID set of one command, so that every command line stays below 8 KiB.
inline constexpr std::size_t kImapUidSetMaxBytes = 8'000;

// Adds `flag` to exactly these UIDs of `mailbox` (texts that are no UID are left out),
// and with `expunge` removes them: UID EXPUNGE of the same sets under UIDPLUS, else
// EXPUNGE. Mail that arrived since the UIDs were collected is never touched. Without
// UIDs nothing is sent; a mailbox the server reports empty gets only the SELECT. Any
// failure fails the operation, so the session is never pooled after it.
Task<void> imap_flag_uid_set(const Account& account, const SecretString& password, std::string mailbox,
                             std::vector<std::string> uids, std::string flag, bool expunge);

// CREATE of the display name in modified UTF-7; gives the encoded name.
Task<std::string> imap_create_folder(const Account& account, const SecretString& password, std::string name);

// The hierarchy separator the server names for LIST "" ""; "/" for NIL or no answer.
Task<std::string> imap_hierarchy_separator(ImapSession& session);

// Where a new folder's name comes from.
enum class ImapFolderNameSource {
  user,  // typed by the user: sent as typed, an existing mailbox is an error
  // read from a file: the server's separator inside the name becomes "_", so the name
  // can reach no other place in the hierarchy, and a mailbox that exists already
  // (NO [ALREADYEXISTS], RFC 5530) counts as made
  file,
};

// CREATE of a folder named `name` below `parent` (a stored remote id) or at the top:
// the parent's display name, the server's separator and the name, encoded once.
// Gives the encoded mailbox name.
Task<std::string> imap_create_child_folder(const Account& account, const SecretString& password,
                                           std::optional<std::string> parent, std::string name,
                                           ImapFolderNameSource source = ImapFolderNameSource::user);

// APPEND of one message to the stored mailbox `mailbox` with \Seen and \Flagged as
// asked, as a synchronizing literal without a date (the server sets the internal
// date). A failure before the server's continuation request on a reused session is
// tried once more on a new one; once the message bytes have gone out it is never
// sent again, since the server may hold it already. Gives the UID an APPENDUID code
// names, else nothing.
Task<std::optional<std::string>> imap_append(const Account& account, const SecretString& password,
                                             std::string mailbox, std::string_view message, bool seen,
                                             bool flagged);

struct ImapRenamed {
  std::string remote_id;  // the new mailbox name, modified UTF-7
  std::string separator;  // the server's hierarchy separator
};

// RENAME of the stored mailbox `old_name` to the display name that `new_name` makes
// of the server's separator. The server renames the children with it; a remembered
// selection of the old mailbox or one below it is forgotten.
Task<ImapRenamed> imap_rename_folder(const Account& account, const SecretString& password, std::string old_name,
                                     std::function<std::string(const std::string& separator)> new_name);

// DELETE of the stored mailbox `remote_id`; a remembered selection of it is forgotten.
Task<void> imap_delete_folder(const Account& account, const SecretString& password, std::string remote_id);

}  // namespace bv
