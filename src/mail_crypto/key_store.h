// The user's OpenPGP and S/MIME keys as rows of crypto_keys. Only the public parts
// are in the database; the private part of each own key is the vault secret
// "crypto_key:{id}". Nothing here reads or returns key material.
#pragma once

#include <string>
#include <vector>

namespace bv {

struct DatabaseState;

// The ids of the own keys (is_own = 1): defaults first, then newest first. Errors:
// the database-locked text, "db lock", SQLite's text.
std::vector<std::string> own_crypto_key_ids(DatabaseState& db);

}  // namespace bv
