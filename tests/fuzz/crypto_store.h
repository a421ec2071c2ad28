// The store the received-mail crypto fuzz targets read keys from: a migrated database
// and a vault in a folder of their own, made once per process, optionally holding the
// fixed own S/MIME test identity of tests/fixtures/smime_receive_key.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mail_crypto/key_store.h"
#include "mail_crypto/smime_pkcs12.h"
#include "storage/db.h"
#include "storage/vault.h"

namespace fuzz {

struct CryptoStore {
  std::filesystem::path dir;
  std::shared_ptr<bv::DatabaseState> db;
  std::unique_ptr<bv::VaultStore> vault;

  explicit CryptoStore(bool with_own_key) {
    dir = std::filesystem::temp_directory_path() / ("brivant-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = std::make_shared<bv::DatabaseState>(dir);
    auto conn = bv::configure_plain_connection(db->db_path);
    bv::migrate_schema(conn);
    bv::with_slot(*db, [&](bv::DatabaseSlot& slot) { slot.conn = std::move(conn); });
    vault = std::make_unique<bv::VaultStore>(dir, nullptr, false);
    if (!with_own_key) return;
    std::ifstream in(std::filesystem::path(BRIVANT_SOURCE_DIR) / "tests/fixtures/smime_receive_key/own.p12",
                     std::ios::binary);
    const std::vector<std::uint8_t> p12{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const bv::Pkcs12Import own = bv::import_pkcs12(p12, "fuzz", std::nullopt);
    bv::store_own_crypto_key(*db, *vault, own.record, own.vault_secret.text());
  }
  ~CryptoStore() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

}  // namespace fuzz
