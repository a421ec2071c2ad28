// What the server's changes mean for the local store: a vanished mailbox takes its
// folder and everything in it, a destroyed Email its local copies, and changed
// Emails get their new folder, flags and labels. Each runs in one short transaction;
// attachment files go only after the commit, with the database lock released.
// Blocking: call them on a blocking worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

struct DatabaseState;

// One changed Email, from the short Email/get answer.
struct JmapEmailUpdate {
  std::string remote_id;
  std::optional<std::string> folder_id;  // none: no mailbox maps to a known folder
  bool is_read = false;
  bool is_flagged = false;
  std::vector<std::string> labels;
};

// Removes the account's folder of that remote id with its messages, search rows and
// attachment files. Failures leave everything as it was and are not reported.
void remove_vanished_folder(DatabaseState& db, std::string_view account_id, std::string_view remote_id);

// Removes every local copy of that Email (in any folder) with its search rows and
// attachment files. Failures leave everything as it was and are not reported.
void remove_destroyed_email(DatabaseState& db, std::string_view account_id, std::string_view remote_id);

// Writes all updates in one transaction; the remote ids not stored locally, in list
// order. Any failing statement rolls back every update and throws bv::Error.
std::vector<std::string> apply_jmap_email_updates(DatabaseState& db, std::string_view account_id,
                                                  const std::vector<JmapEmailUpdate>& updates);

}  // namespace bv
