// Plain bulk mail for the deletion benchmarks: many short messages of one planning
// thread, some with a 4 KiB attachment file, stored through the message store in
// batches, and the switch to sealed attachment files with secure removal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bv {

struct DatabaseState;

// `count` messages spread over `folder_ids` in turn, remote uids `uid_prefix` + index,
// every `file_every`-th with an attachment file.
void store_bulk_messages(DatabaseState& db, const std::string& account_id, const std::vector<std::string>& folder_ids,
                         std::string_view uid_prefix, int count, int file_every);

// From here on attachment files are sealed under a fixed key and removed securely.
void seal_attachment_files(DatabaseState& db);

}  // namespace bv
