// Local message edits mirrored on the account's server after the store has changed:
// flag changes, deletions, and marking a folder read or emptying it. Each runs as a
// detached task that reports nothing; any failure only ends it, and the local state
// stays as the user set it. IMAP accounts are reached on pooled sessions, JMAP and
// the maker's server through Email/set; demo accounts never.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "mail/message_edits.h"

namespace bv {

struct DatabaseState;
struct HttpSessionPool;
struct VaultStore;

// What a mirror task shares with the application.
struct MirrorServices {
  std::shared_ptr<DatabaseState> db;
  std::shared_ptr<VaultStore> vault;
  std::shared_ptr<HttpSessionPool> http;
};

// The two flags of a request; an absent one is left alone here and on the server.
struct FlagChange {
  std::optional<bool> is_read;
  std::optional<bool> is_flagged;
};

// UID STORE of \Seen and \Flagged in one session, or one Email/set "u0" of
// "keywords/$seen" and "keywords/$flagged" (true or null).
Task<void> push_message_flags_remote(MirrorServices services, RemoteMessageRef ref, FlagChange change);

// \Deleted and the expunge of exactly this UID, or Email/set destroy "del0".
Task<void> delete_message_remote(MirrorServices services, RemoteMessageRef ref);

// The collected messages of one folder: \Seen (IMAP) or "keywords/$seen" in
// Email/set "mr0" batches of 200.
Task<void> mark_folder_read_remote(MirrorServices services, std::string account_id, std::string folder_remote_id,
                                   std::vector<std::string> remote_ids);

// The collected messages of one folder: \Deleted and their expunge (IMAP) or Email/set
// destroy "delb" batches of 200.
Task<void> empty_folder_remote(MirrorServices services, std::string account_id, std::string folder_remote_id,
                               std::vector<std::string> remote_ids);

}  // namespace bv
