// What switching local encryption on and off shares: the files a switch builds and
// gives up, the vault secret names it carries between the modes, and what an unlock
// finishes after a switch was cut short. A database file whose existence decides how
// the next start opens the data is first renamed to the ".migrating" name, which
// start-up discards, and only then overwritten: never overwritten in place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

struct DatabaseState;
struct VaultStore;
namespace sqlite {
class Connection;
}

inline constexpr std::string_view kAlreadyEnabledText = "Lokale Verschlüsselung ist bereits aktiviert.";
inline constexpr std::string_view kNotActiveText = "Lokale Verschlüsselung ist nicht aktiv.";
inline constexpr std::string_view kMustBeUnlockedText = "Datenbank muss zum Deaktivieren entsperrt sein.";

// "brivant-desktop.bvvfs.migrating": an encrypted database being built or given up.
std::filesystem::path migrating_database_path(const DatabaseState& db);
// SQLite's rollback journal of a database file: its name followed by "-journal".
std::filesystem::path journal_path(const std::filesystem::path& database);

// The names under which the vault may hold per-secret credential-store entries:
// every account id in insertion order, then "crypto_key:{id}" for every own key.
// Fails when either list cannot be read.
std::vector<std::string> vault_secret_names(DatabaseState& db);

// Leftovers that a new encrypted database must never meet: the ".migrating" file with
// its journal, and, when no encrypted database exists, its journal (a hot journal
// under another key) and its header backup (a header of another database). Never fails.
void discard_switch_leftovers(const DatabaseState& db) noexcept;

// Renames `file` to the ".migrating" name, so that a crash from here on ends in the
// other mode; failing that, unlinks it. Throws only when the file is still in place.
// discard_switch_leftovers then destroys it.
void give_up_database_file(const DatabaseState& db, const std::filesystem::path& file);

// Securely deletes the sealed blob file an attachment row would have, for every row
// of `conn`'s database that does not point at it: the files a failed switch wrote.
// Never fails.
void remove_unreferenced_sealed_blobs(sqlite::Connection& conn, const std::filesystem::path& blobs_dir) noexcept;

// Run after a successful unlock: when the local vault key is still present, a switch
// was cut short between moving the database and retiring that key. Finishes the vault
// move to the vault sub-key and destroys the plain copies of attachments that have
// their sealed file. Never fails; what it cannot do now is tried at the next unlock.
void finish_interrupted_switch(DatabaseState& db, VaultStore& vault) noexcept;

namespace detail {
// Test seam: called between the steps of both switches with the step's name, so a
// test can end the process or fail the run at that point. Null by default.
using SwitchStepProbe = void (*)(std::string_view step);
void set_switch_step_probe(SwitchStepProbe probe) noexcept;
void reached_switch_step(std::string_view step);
}  // namespace detail

}  // namespace bv
