// Legacy whole-database containers for tests: a SQLite image sealed the way older
// versions wrote it, with Argon2id parameters of the test's choosing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "storage/key_derivation.h"
#include "support/encrypted_database.h"

namespace bv::test {

// "BVENC01\0", m, t, p, a random salt and nonce, then `image` sealed under the master
// key of `password` with the first 52 bytes as associated data.
std::vector<std::uint8_t> seal_legacy_container(std::string_view password, std::span<const std::uint8_t> image,
                                                Argon2Params params = kTestArgon2Params);

// The file image of a database at the current schema holding `seed_sql` (run after
// the schema), built in rollback-journal mode under `scratch_dir`.
std::vector<std::uint8_t> database_image(const std::filesystem::path& scratch_dir, std::string_view seed_sql);

}  // namespace bv::test
