// The keys of outgoing-crypto tests, made once per process by the independent tools:
// gpg keys (own ones with their secrets, correspondents' public keys, one whose first
// encryption subkey has expired, one whose only subkey is ElGamal) and S/MIME
// identities issued by the test CA. A gpg home holding every secret decrypts and
// verifies what the system sends; the S/MIME keys lie in the workshop's folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/gpg_keys.h"
#include "support/smime_identities.h"

namespace bv {
struct DatabaseState;
struct VaultStore;
}  // namespace bv

namespace bv::test {

struct OutgoingCryptoKeys {
  GpgHome gpg;  // every key below, secrets included
  // Own keys of alice@example.test (Ed25519 + Curve25519), rsa@example.test (RSA 2048)
  // and ecdsa@example.test (NIST P-256), no passphrase; their secret exports.
  std::string alice_fpr, alice_secret, rsa_secret, ecdsa_secret;
  // Public keys: rob@example.test (RSA 3072 with an RSA subkey), dan@example.test
  // (Ed25519 + Curve25519, its secret in the home too), fay@example.test (first
  // encryption subkey expired, second valid; `fay_valid_subkey` its key id),
  // gil@example.test (Ed25519 with an ElGamal (16) subkey only).
  std::string rob_public, dan_public, fay_public, fay_valid_subkey, gil_public;
  // NAME.key / NAME.crt: alice (own, with alice.p12 under "pass"), bob, carl (issued by
  // the test CA for NAME@example.test, emailProtection) and ec (P-256).
  SmimeWorkshop smime;
};
const OutgoingCryptoKeys& outgoing_crypto_keys();

// Stores an own OpenPGP key (armoured secret) or a correspondent's public key for
// `email`, as an import would.
void store_test_pgp_key(DatabaseState& db, VaultStore& vault, std::string_view armored, std::string_view email);
// Stores the workshop's NAME.p12 as the own S/MIME identity, or NAME.crt as a
// correspondent's certificate, for `email`.
void store_test_smime_identity(DatabaseState& db, VaultStore& vault, std::string_view name);
void store_test_smime_certificate(DatabaseState& db, std::string_view name, std::string_view email);

// Checks of what outgoing crypto makes: how often `what`
// occurs; the key ids gpg lists for the session key packets of an armoured message,
// in packet order; the key id of `who`'s first subkey; whether gpg finds the
// detached armoured signature good over `data`.
std::size_t count_occurrences(std::string_view text, std::string_view what);
std::vector<std::string> pkesk_key_ids(const GpgHome& gpg, std::string_view armored);
std::string first_subkey_id(const GpgHome& gpg, std::string_view who);
bool gpg_signature_good(const GpgHome& gpg, std::string_view signature, std::string_view data);

}  // namespace bv::test
