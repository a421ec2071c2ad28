// What signing and encrypting outgoing mail leaves in the process's memory: after a
// signed and encrypted message has been made with each protocol, no piece of the
// OpenPGP secret scalar (in either byte order) or of the S/MIME key's prime p is
// found anywhere, freed memory included.
#include <gtest/gtest.h>

#include "mail_crypto/key_store.h"
#include "mail_crypto/openpgp_armor.h"
#include "mail_crypto/openpgp_message.h"
#include "mail_crypto/openpgp_packets.h"
#include "mail_crypto/outgoing_crypto.h"
#include "mail_crypto/smime_pkcs12.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/outbox.h"
#include "support/app_fixture.h"
#include "support/gpg_keys.h"
#include "support/memory_scan.h"
#include "support/outgoing_crypto_keys.h"
#include "support/smime_identities.h"

namespace bv {
namespace {

// Both secrets are first cut out of key files and copied into the needles, then the same keys go
// through the store and the vault into a real send, and the search runs last.
TEST(OutgoingCryptoMemory, SigningAndEncryptingLeaveNoPieceOfTheScalarOrThePrime) {
  test::SecretNeedles needles;
  test::GpgHome home;
  home.run("--passphrase '' --quick-generate-key 'Mem Send <mems@example.test>' future-default default never");
  const auto file = home.path() / "secret.asc";
  home.run("--passphrase '' --armor -o '" + file.string() + "' --export-secret-keys mems@example.test");
  const std::string_view armored = needles.add_text_file("armoured secret block", file);
  {
    // Scoped so that the dearmored copy and the views into it end before the memory is searched.
    const Dearmored block = dearmor(armored);
    const std::vector<PgpPacket> packets = read_message_packets(block.data.bytes());
    const PgpPacket& primary = packets.at(0);
    ASSERT_EQ(primary.tag, 5);
    const std::size_t at = public_key_fields_length(primary.body);
    // The byte after the public key fields is the S2K usage octet; 0 means the secret follows in
    // the clear, which the offsets below depend on.
    ASSERT_EQ(primary.body[at], 0) << "unprotected";
    // An OpenPGP integer starts with its length in bits, two bytes with the high one first. A
    // count of 255 gives (255 + 7) / 8 = 32 bytes.
    const std::size_t size = ((std::size_t{primary.body[at + 1]} << 8 | primary.body[at + 2]) + 7) / 8;
    const auto scalar = primary.body.subspan(at + 3, size);
    ASSERT_GE(scalar.size(), 16u);
    auto stored = needles.add("secret scalar", scalar.size());
    std::copy(scalar.begin(), scalar.end(), stored.begin());
    auto reversed = needles.add("secret scalar, reversed", scalar.size());
    std::copy(scalar.rbegin(), scalar.rend(), reversed.begin());
  }
  test::SmimeWorkshop w;
  w.make_certificate("mems", "/CN=Mem Send", "subjectAltName=email:mems@example.test");
  w.make_pkcs12("mems", "mems.p12", "pass");
  w.run("openssl rsa -in mems.key -outform DER -traditional -out mems.rsa && rm mems.key");
  {
    const auto rsa = needles.add_file("RSAPrivateKey", w / "mems.rsa");
    const auto fields = test::der_element(rsa, 0).first;
    // Each call returns an element's content and the offset behind it, so four steps over version,
    // n, e and d leave `at` on p.
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) at = test::der_element(fields, at).second;  // version, n, e, d
    auto prime = test::der_element(fields, at).first;
    // DER puts a zero byte before an integer whose top bit is set. It is no part of the number, so
    // a copy held as a bare number would not contain it.
    if (prime.front() == 0) prime = prime.subspan(1);
    ASSERT_GE(prime.size(), 128u);
    auto pages = needles.add("prime p", prime.size());
    std::copy(prime.begin(), prime.end(), pages.begin());
  }

  test::AppFixture f;
  DatabaseState& db = *f.state()->db;
  VaultStore& vault = *f.state()->vault;
  test::store_test_pgp_key(db, vault, armored, "mems@example.test");
  const Pkcs12Import identity = import_pkcs12(w.bytes("mems.p12"), "pass", std::nullopt);
  store_own_crypto_key(db, vault, identity.record, identity.vault_secret.text());
  Account account;
  account.id = "acc";
  account.email = "mems@example.test";
  OutboxItem item;
  item.id = "11111111-2222-4333-8444-555555555555";
  item.to_addrs = "mems@example.test";
  item.subject = "memory";
  item.text_body = "a message for the memory scan\n";
  for (const char* method : {"pgp", "smime"}) {
    item.crypto_json = std::string(R"({"sign":true,"encrypt":true,"method":")") + method + "\"}";
    EXPECT_FALSE(apply_outgoing_crypto(db, vault, account, item, {"mems@example.test"}).empty());
  }

  auto hits = test::find_secret_pieces(needles, 16);
  // These two needles are whole files: the armoured text is itself handed to the key store above,
  // and RSAPrivateKey also holds the public n and e. Hits on the scalar, its reversal and p are
  // kept.
  std::erase_if(hits, [](const test::MemoryHit& h) {
    return h.needle == "armoured secret block" || h.needle == "RSAPrivateKey";
  });
  EXPECT_TRUE(hits.empty()) << test::describe(hits);
}

}  // namespace
}  // namespace bv
