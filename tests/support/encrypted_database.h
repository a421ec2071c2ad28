// Encrypted databases for tests, built with the format code the way enabling builds
// them: a main header under a password, then the schema and the seed rows written
// through the encrypting VFS. The directory's registry entry is removed afterwards,
// so the database starts out locked.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "storage/encrypted_format.h"
#include "storage/key_derivation.h"

namespace bv::test {

// The cheapest parameters Argon2id accepts: for tests that do not measure its cost.
inline constexpr Argon2Params kTestArgon2Params = kArgon2MinParams;

struct EncryptedDatabase {
  std::array<std::uint8_t, kKeyLen> key{};
  VfsFileId file_id{};
};

// Creates "brivant-desktop.bvvfs" in `data_dir` with a fresh key and file id.
EncryptedDatabase create_encrypted_database(const std::filesystem::path& data_dir, std::string_view password,
                                            std::string_view seed_sql = {}, Argon2Params params = kTestArgon2Params);

}  // namespace bv::test
