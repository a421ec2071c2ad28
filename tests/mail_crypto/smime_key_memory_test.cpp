// What a PKCS#12 import leaves in the process's memory: no piece of the RSA key's
// prime once the command has answered (the key is never decoded into a toolkit key
// object), and no piece of the key's Base64 (beyond the public numbers the
// certificate repeats) once the vault locks.
#include <gtest/gtest.h>

#include "app/tray.h"
#include "base/base64.h"
#include "net/http_session_pool.h"
#include "support/app_fixture.h"
#include "support/memory_scan.h"
#include "support/smime_identities.h"

namespace bv {
namespace {

class SmimeKeyMemory : public ::testing::Test {
 protected:
  SmimeKeyMemory() {
    f.state()->http_pool = std::make_shared<HttpSessionPool>();
    build_tray(f.app(), false);
  }
  std::vector<test::MemoryHit> hits_of(std::string_view needle) {
    auto hits = test::find_secret_pieces(needles, 16);
    std::erase_if(hits, [&](const test::MemoryHit& h) { return h.needle != needle; });
    return hits;
  }

  test::AppFixture f;
  test::SecretNeedles needles;
};

TEST_F(SmimeKeyMemory, AnImportLeavesNoPieceOfThePrimeAndALockNoPieceOfTheKeysBase64) {
  const auto password = needles.add_random_text("master password", 40);
  ASSERT_TRUE(f.invoke("main", "enable_local_encryption", test::single_text_payload("password", password)).ok);

  test::SmimeWorkshop w;
  w.make_certificate("mem", "/CN=Mem Test", "subjectAltName=email:mem@example.test");
  w.make_pkcs12("mem", "mem.p12", "pass");
  w.run("openssl rsa -in mem.key -outform DER -traditional -out mem.rsa && "
        "openssl pkcs8 -topk8 -nocrypt -in mem.key -outform DER -out mem.p8 && rm mem.key");
  {
    const auto rsa = needles.add_file("RSAPrivateKey", w / "mem.rsa");
    const auto [fields, end] = test::der_element(rsa, 0);
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) at = test::der_element(fields, at).second;  // version, n, e, d
    const auto prime = test::der_element(fields, at).first;
    ASSERT_GE(prime.size(), 128u);
    auto pages = needles.add("prime p", prime.size());
    std::copy(prime.begin(), prime.end(), pages.begin());
  }
  {
    // The Base64 from the first whole group after the modulus and the exponent, which
    // the certificate repeats.
    const auto pkcs8 = needles.add_file("PKCS#8", w / "mem.p8");
    const auto info = test::der_element(pkcs8, 0).first;
    std::size_t at = test::der_element(info, 0).second;  // version
    at = test::der_element(info, at).second;              // algorithm
    const auto rsa = test::der_element(test::der_element(info, at).first, 0).first;
    at = 0;
    for (int i = 0; i < 3; ++i) at = test::der_element(rsa, at).second;  // version, n, e
    const auto private_from = static_cast<std::size_t>(rsa.data() - pkcs8.data()) + at;
    auto whole = needles.add("the key's Base64", base64_encoded_size(pkcs8.size()));
    base64_encode_into(pkcs8, {reinterpret_cast<char*>(whole.data()), whole.size()});
    const auto secret = whole.subspan((private_from + 2) / 3 * 4);
    auto pages = needles.add("key Base64", secret.size());
    std::copy(secret.begin(), secret.end(), pages.begin());
  }

  const auto imported = f.invoke("main", "crypto_import_smime_p12",
                                 Json{{"p12Base64", base64_encode(w.bytes("mem.p12"))}, {"passphrase", "pass"}});
  ASSERT_TRUE(imported.ok) << imported.error();
  auto hits = hits_of("prime p");
  EXPECT_TRUE(hits.empty()) << test::describe(hits);
  EXPECT_FALSE(hits_of("key Base64").empty()) << "the vault holds the key's Base64 while it is open";

  const auto locked = f.invoke("main", "lock_local_encryption");
  ASSERT_TRUE(locked.ok) << locked.error();
  hits = hits_of("key Base64");
  EXPECT_TRUE(hits.empty()) << test::describe(hits);
}

}  // namespace
}  // namespace bv
