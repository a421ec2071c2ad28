// Received S/MIME mail made by openssl at run time, once per process: identities
// issued by the test CA (correspondents, the user's own two keys for one address, and
// certificates the checks must refuse), and the signed and encrypted messages the
// tests read. Also a small DER tree, for the messages openssl will not write (a
// signature without contentType, two signers with one broken).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail_crypto/key_store.h"
#include "support/smime_identities.h"

namespace bv {
struct DatabaseState;
struct VaultStore;
}  // namespace bv

namespace bv::test {

// The DER elements of a structure, for rewriting it.
struct DerNode {
  std::uint8_t tag = 0;
  std::string content;  // primitive elements only
  std::vector<DerNode> children;

  bool constructed() const { return (tag & 0x20) != 0; }
  static DerNode parse(std::string_view der);
  std::string encode() const;
};

struct SmimeMail {
  SmimeWorkshop w;
  // From "Alice Sender <alice@example.test>" to the user (owner@example.test) unless
  // named otherwise. Messages keep openssl's line ends (LF headers, CR LF content).
  std::string signed_smime, signed_cms, signed_nocerts, signed_sha512, signed_sha1, signed_key_id, signed_noattr, signed_opaque;
  std::string signed_server_eku, signed_expired, signed_any_eku, signed_ec, signed_pss, signed_big;
  std::string signed_latin, signed_by_carol, signed_two_signers;
  std::string enc_aes128, enc_aes256, enc_oaep, enc_key_id, enc_des3, enc_gcm, enc_foreign, enc_to_second;
  std::string enc_signed, enc_signed_altered, opaque_over_enveloped, enc_five_layers;
  // The first part every detached signature covers, and the text inside it.
  std::string first_part;
  static constexpr std::string_view kText = "Hallo Bob,\r\nsigniert und verschl\xC3\xBCsselt.\r\n";

  // Certificates (PEM) and fingerprints.
  std::string alice_pem, carol_pem, any_eku_pem;
  std::string alice_fpr, carol_fpr, own_fpr, own2_fpr;

  // A file of the workshop as text.
  std::string text(std::string_view name) const { return w.text(name); }
  // Whether `openssl cms -verify -noverify` (or -decrypt with the own key) accepts it.
  bool openssl_verifies(std::string_view message) const;
  bool openssl_decrypts(std::string_view message, std::string_view key_name) const;

  // The DER of a detached signature's part, and the message with another in its place.
  static std::string signature_der(std::string_view message);
  static std::string with_signature_der(std::string_view message, std::string_view der);
  static std::string with_signature_body(std::string_view message, std::string_view body);
  // One byte of the n-th SignerInfo's signature changed.
  static std::string signer_signature_flipped(std::string_view message, std::size_t signer);
  // The first signer's contentType attribute taken out and the attributes signed
  // again with NAME.key.
  std::string content_type_attribute_removed(std::string_view message, const std::string& key_name) const;
};

const SmimeMail& smime_mail();

// The user's two own keys (own first: the default) and the correspondents Alice (and
// the anyExtendedKeyUsage one) in a store; Carol is left out.
void store_smime_keys(DatabaseState& db, VaultStore& vault);
// One correspondent certificate (PEM) as a row.
CryptoKeyRecord store_smime_certificate(DatabaseState& db, std::string_view pem);

// Every LF without CR before it becomes CR LF; every CR LF becomes LF.
std::string with_crlf(std::string_view text);
std::string with_lf(std::string_view text);
std::string replaced_once(std::string text, std::string_view from, std::string_view to);

}  // namespace bv::test
