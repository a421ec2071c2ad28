// A JMAP account's mailboxes as local folders: display name, special use and sort
// order for each, and the map from remote mailbox ids to local folders that places
// messages. A folder name alone never claims a special use that a mailbox of the
// same list holds by its role, so a custom folder never stands in for the real one.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace bv {

struct DatabaseState;
struct Folder;

struct JmapFolderTarget {
  std::string folder_id;
  std::string special_use;

  bool operator==(const JmapFolderTarget&) const = default;
};

// Remote mailbox id to local folder, for one account.
using JmapFolderMap = std::unordered_map<std::string, JmapFolderTarget>;

// Which folder wins for a message in several mailboxes (lowest first): inbox 0,
// drafts 1, sent 2, archive 3, custom 4, junk 5, trash 6, anything else 7.
int special_use_rank(std::string_view special_use);

// Writes one folder per usable entry of a Mailbox/get "list", in list order, with
// upsert_folder; the first failing write ends it with that error (earlier folders
// stay). Entries without a usable id are skipped. Blocking.
JmapFolderMap store_jmap_mailboxes(DatabaseState& db, std::string_view account_id, const Json& list);

// The map of folders already stored (remote id to folder id and special use).
JmapFolderMap jmap_folder_map_from_folders(const std::vector<Folder>& folders);

}  // namespace bv
