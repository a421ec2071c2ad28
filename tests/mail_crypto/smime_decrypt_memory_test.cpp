// What decrypting an S/MIME message leaves in the process's memory: no piece of the
// own key's prime and no piece of the message's content key once the analysis has
// answered (the key lives in locked pages and clear-freed toolkit objects only).
#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "mail_crypto/cms_der.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/rsa_private_key.h"
#include "mail_crypto/smime_decrypt.h"
#include "storage/db.h"
#include "storage/vault.h"
#include "support/memory_scan.h"
#include "support/smime_mail.h"
#include "support/test_database.h"

namespace bv {
namespace {

TEST(SmimeDecryptMemory, ADecryptionLeavesNoPieceOfThePrimeOrTheContentKey) {
  const test::SmimeMail& m = test::smime_mail();
  test::SecretNeedles needles;
  m.w.run("openssl rsa -in own.key -outform DER -traditional -out own-memory.rsa");
  {
    const auto rsa = needles.add_file("RSAPrivateKey", m.w / "own-memory.rsa");
    const auto fields = read_rsa_key_fields(rsa);
    ASSERT_TRUE(fields.fields);
    const DerBytes prime = fields.fields->prime1;
    ASSERT_GE(prime.size(), 128u);
    auto pages = needles.add("prime p", prime.size());
    std::copy(prime.begin(), prime.end(), pages.begin());
  }
  {
    // openssl opens the message's key transport for the needle; the file goes
    // straight into the needle's pages.
    std::string b64(split_header_body(m.enc_aes256).body);
    std::erase_if(b64, [](char c) { return c == '\n' || c == '\r'; });
    const auto der = base64_decode(b64);
    ASSERT_TRUE(der);
    const auto enveloped = read_enveloped_data(read_content_info(*der)->content);
    ASSERT_TRUE(enveloped && enveloped->key_transports.size() == 1);
    const DerBytes key = enveloped->key_transports[0].encrypted_key;
    std::ofstream(m.w / "memory.ek", std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
    m.w.run("openssl pkeyutl -decrypt -inkey own.key -in memory.ek -out memory.cek");
    ASSERT_EQ(needles.add_file("content key", m.w / "memory.cek").size(), 32u);
  }

  test::TempDir dir{"brivant-smime-memory"};
  const auto db = test::open_test_database(dir);
  VaultStore vault{dir.path(), nullptr, false};
  clear_crypto_key_caches();
  test::store_smime_keys(*db, vault);
  {
    const auto opened = process_smime_pkcs7_mime(m.enc_aes256, "alice@example.test", *db, vault, 0);
    ASSERT_TRUE(opened && opened->info.decrypted);
  }
  auto hits = test::find_secret_pieces(needles, 16);
  std::erase_if(hits, [](const test::MemoryHit& h) { return h.needle == "RSAPrivateKey"; });
  EXPECT_TRUE(hits.empty()) << test::describe(hits);
}

}  // namespace
}  // namespace bv
