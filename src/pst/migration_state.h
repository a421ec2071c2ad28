// What a migration remembers of an archive: the items it transferred and those it
// hid after transferring them, stored in kv_settings under "pst_mig_{archive id}".
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>

namespace bv {

struct DatabaseState;

using PstNidSet = std::unordered_set<std::uint32_t>;

struct ArchiveMigrationState {
  PstNidSet migrated;
  PstNidSet hidden;
};

// Never fails: a missing key, a failed read and a value that is not exactly the
// object {"migrated": [...], "hidden": [...]} (members in any order, others skipped)
// or the array [[migrated...], [hidden...]] give two empty sets.
ArchiveMigrationState load_migration_state(DatabaseState& db, std::string_view archive_id);

// Writes {"migrated": [...], "hidden": [...]}; a failed write is ignored (the run goes
// on, and the next save writes the whole state again).
void save_migration_state(DatabaseState& db, std::string_view archive_id, const ArchiveMigrationState& state);

inline bool nid_set_contains(const PstNidSet& set, std::uint32_t nid) { return set.contains(nid); }

}  // namespace bv
