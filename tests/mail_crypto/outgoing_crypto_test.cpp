// apply_outgoing_crypto against the independent tools: what it makes is verified and
// decrypted by gpg and openssl, the layouts compared byte for byte, and every refusal
// compared with its text.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>

#include "base/error.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/outgoing_crypto.h"
#include "mail_crypto/outgoing_entity.h"
#include "mail_crypto/smime_sign.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/outbox.h"
#include "support/app_fixture.h"
#include "support/outgoing_crypto_keys.h"
#include "support/test_database.h"
#include "support/test_pki.h"

namespace bv {
namespace outgoing_crypto_test {
namespace {

using test::outgoing_crypto_keys;

// The default `to` matches the default recipient of apply() and refusal(), and "acc" is the id of
// the fixture's account. The body is written with bare line feeds.
OutboxItem item_of(std::string crypto_json, std::string to = "Rob <rob@example.test>", std::string cc = "",
                   std::string bcc = "") {
  OutboxItem item;
  item.id = "11111111-2222-4333-8444-555555555555";
  item.account_id = "acc";
  item.to_addrs = std::move(to);
  item.cc_addrs = std::move(cc);
  item.bcc_addrs = std::move(bcc);
  item.subject = "Plan";
  item.text_body = "Hallo,\nder Plan steht.\n-- \nAlice\n";
  // An empty argument leaves the field unset instead of storing an empty string.
  if (!crypto_json.empty()) item.crypto_json = std::move(crypto_json);
  return item;
}

// The boundary a Content-Type line names, checked against its prefix and a UUID's hex.
std::string boundary_of(std::string_view message, std::string_view prefix) {
  std::cmatch m;
  // A UUID without its dashes has 32 hex digits: 12, the version digit 4, 3 more, a variant digit
  // from 8 to b, then 15. The prefix goes into the pattern unescaped, so it must hold no regex
  // operators; the ones used here have only dashes, an equals sign, underscores and letters.
  const std::string pattern = "boundary=\"(" + std::string(prefix) + "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15})\"";
  // No match gives an empty string, which callers have to check before they use the result as a
  // boundary.
  if (!std::regex_search(message.begin(), message.end(), m, std::regex(pattern))) return "";
  return m[1].str();
}

// Both strings stay empty when one of the three delimiters is not found.
struct Parts {
  std::string first, second;
};
// The two parts between the delimiters of `boundary`, the CR LF before each delimiter
// belonging to it.
Parts two_parts(std::string_view message, const std::string& boundary) {
  // With boundary x, `open` is "--x\r\n", 5 bytes. In "--x\r\nA\r\n--x\r\nB\r\n--x--\r\n" a is 0,
  // b is 6 and c is 14, so the first part is 6 - 0 - 5 = 1 byte at 5 and the second is 14 - 6 - 2
  // - 5 = 1 byte at 13.
  const std::string open = "--" + boundary + "\r\n";
  const auto a = message.find(open);
  const auto b = message.find("\r\n" + open, a + 1);
  const auto c = message.find("\r\n--" + boundary + "--\r\n", b + 1);
  // A failed search makes the next one start again at 0, because npos + 1 wraps round, so the
  // offsets may be used only after all three have been checked here.
  if (a == std::string_view::npos || b == std::string_view::npos || c == std::string_view::npos) return {};
  return {std::string(message.substr(a + open.size(), b - a - open.size())),
          std::string(message.substr(b + 2 + open.size(), c - b - 2 - open.size()))};
}

std::string body_of(std::string_view entity) { return std::string(split_header_body(entity).body); }

// Every test gets a new application fixture and begins without any keys of its own stored;
// own_pgp(), own_smime() and the two recipient helpers add what a test needs. Leaving one out is
// how a test sets up a missing key.
class OutgoingCrypto : public ::testing::Test {
 protected:
  OutgoingCrypto() {
    account.id = "acc";
    account.display_name = "Alice";
    // Own keys are looked up by this address. Tests change it to pick another own key or to have
    // none.
    account.email = "alice@example.test";
  }
  DatabaseState& db() { return *f.state()->db; }
  VaultStore& vault() { return *f.state()->vault; }
  const test::OutgoingCryptoKeys& keys = outgoing_crypto_keys();

  // The recipients are passed apart from the item's address fields, and it is this list that
  // decides whose keys are used. A test can therefore encrypt to addresses that the item's headers
  // do not name.
  std::string apply(const OutboxItem& item, std::vector<std::string> recipients = {"Rob <rob@example.test>"}) {
    return apply_outgoing_crypto(db(), vault(), account, item, recipients);
  }
  // Only Error is turned into text; another exception type still fails the test. A call that goes
  // through returns "(no error)", which cannot equal an expected refusal.
  std::string refusal(const OutboxItem& item, std::vector<std::string> recipients = {"Rob <rob@example.test>"}) {
    try {
      apply(item, std::move(recipients));
      return "(no error)";
    } catch (const Error& e) {
      return e.message();
    }
  }
  // The built message's own protected entity, as the crypto step takes it apart.
  ProtectedSplit plain_split(const OutboxItem& item) {
    // Works on a copy without crypto settings, so the message is built but neither signed nor
    // encrypted. Comparing its headers and entity with a protected message byte for byte requires
    // that building the same item twice gives the same bytes.
    OutboxItem plain = item;
    plain.crypto_json.reset();
    return split_protected_entity(apply(plain));
  }
  void own_pgp() { test::store_test_pgp_key(db(), vault(), keys.alice_secret, "alice@example.test"); }
  void own_smime() { test::store_test_smime_identity(db(), vault(), "alice"); }
  void pgp_recipients() {
    test::store_test_pgp_key(db(), vault(), keys.rob_public, "rob@example.test");
    test::store_test_pgp_key(db(), vault(), keys.dan_public, "dan@example.test");
  }
  void smime_recipients() {
    // The certificate files are named bob and carl but stored for Rob's and Dan's addresses, which
    // is why the openssl commands decrypt with bob.key and carl.key.
    test::store_test_smime_certificate(db(), "bob", "rob@example.test");
    test::store_test_smime_certificate(db(), "carl", "dan@example.test");
  }
  std::string file(std::string_view name, std::string_view bytes) { return keys.gpg.file(name, bytes); }
  std::string openssl(std::string_view command) { return keys.smime.run(command); }
  std::string smime_file(std::string_view name, std::string_view bytes) {
    // Binary mode keeps CR LF as it is. The stream is a temporary that closes at the end of this
    // statement, so the file is complete before openssl reads it.
    std::ofstream(keys.smime / name, std::ios::binary) << bytes;
    return std::string(name);
  }
  std::vector<std::string> pkesk_key_ids(std::string_view armored) { return test::pkesk_key_ids(keys.gpg, armored); }
  std::string subkey_id(std::string_view who) { return test::first_subkey_id(keys.gpg, who); }

  test::AppFixture f;
  Account account;
};

// The boundary and the signature differ from call to call, so they are read out of the result and
// put back into the expected text. Everything else is then compared byte for byte, and gpg judges
// the signature itself.
TEST_F(OutgoingCrypto, OpenPgpSignaturesOfEachKeyKindVerifyInGpgOverTheExactFirstPart) {
  const std::pair<std::string, std::string> owners[] = {
      {"alice@example.test", keys.alice_secret}, {"rsa@example.test", keys.rsa_secret},
      {"ecdsa@example.test", keys.ecdsa_secret}};
  for (const auto& [email, secret] : owners) {
    SCOPED_TRACE(email);
    // Keys from earlier rounds stay in the store; the account's address, changed below, selects
    // the one that signs.
    test::store_test_pgp_key(db(), vault(), secret, email);
    account.email = email;
    const OutboxItem item = item_of(R"({"sign":true,"method":"pgp"})");
    const ProtectedSplit plain = plain_split(item);
    const std::string sent = apply(item);
    const std::string b = boundary_of(sent, "----=_bv_pgpsig_");
    ASSERT_FALSE(b.empty()) << sent;
    const Parts parts = two_parts(sent, b);
    const std::string signature = body_of(parts.second);
    // The signed bytes are exactly the inner entity: the CR LF after it belongs to the delimiter
    // and is not covered. Counting it in would make the signature fail at the recipient.
    EXPECT_EQ(sent, join_outer_headers(plain.outer_headers,
                                       "Content-Type: multipart/signed; micalg=pgp-sha256; "
                                       "protocol=\"application/pgp-signature\"; boundary=\"" + b + "\"\r\n\r\n--" + b +
                                           "\r\n" + plain.inner_entity + "\r\n--" + b +
                                           "\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
                                           "Content-Description: OpenPGP digital signature\r\n"
                                           "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n" +
                                           signature + "\r\n--" + b + "--\r\n"));
    // A bare line feed could be rewritten to CR LF on the way, and the signature would then no
    // longer match.
    EXPECT_FALSE(has_bare_lf(sent));
    // The header is added only when the built message lacks it, so signing must not produce a
    // second one.
    EXPECT_EQ(test::count_occurrences(sent, "MIME-Version:"), 1u);
    EXPECT_TRUE(signature.starts_with("-----BEGIN PGP SIGNATURE-----\r\n")) << signature;
    EXPECT_TRUE(test::gpg_signature_good(keys.gpg, signature, parts.first));
    // Signature class 0x00 is a signature over binary data, so gpg hashes the bytes as they stand.
    // Digest 8 is SHA-256 and has to agree with the micalg value in the Content-Type.
    const std::string packets = keys.gpg.run("--list-packets " + file("s.asc", signature));
    EXPECT_NE(packets.find(":signature packet: algo"), std::string::npos) << packets;
    EXPECT_NE(packets.find("version 4, created"), std::string::npos) << packets;
    EXPECT_NE(packets.find("sigclass 0x00"), std::string::npos) << packets;
    EXPECT_NE(packets.find("digest algo 8"), std::string::npos) << packets;
    EXPECT_NE(packets.find("issuer fpr v4"), std::string::npos) << packets;
  }
}

TEST_F(OutgoingCrypto, OpenPgpEncryptionGoesToEachRecipientInOrderAndTheOwnKeyLast) {
  own_pgp();
  pgp_recipients();
  // Rob's key is stored under a lower-case address, so this spelling also shows that the lookup
  // ignores case.
  const OutboxItem item = item_of(R"({"encrypt":true,"method":"OpenPGP"})", "Rob <ROB@example.test>", "dan@example.test");
  const ProtectedSplit plain = plain_split(item);
  const std::string sent = apply(item, {"Rob <ROB@example.test>", "dan@example.test"});
  const std::string b = boundary_of(sent, "----=_bv_pgpenc_");
  ASSERT_FALSE(b.empty()) << sent;
  const Parts parts = two_parts(sent, b);
  const std::string armored = body_of(parts.second);
  EXPECT_EQ(sent, join_outer_headers(plain.outer_headers,
                                     "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
                                     "boundary=\"" + b + "\"\r\n\r\n--" + b +
                                         "\r\nContent-Type: application/pgp-encrypted\r\n"
                                         "Content-Description: PGP/MIME version identification\r\n\r\n"
                                         "Version: 1\r\n\r\n--" + b +
                                         "\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
                                         "Content-Description: OpenPGP encrypted message\r\n"
                                         "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n" +
                                         armored + "\r\n--" + b + "--\r\n"));
  EXPECT_FALSE(has_bare_lf(sent));
  // Each recipient has one packet holding the session key, named by the ID of the encryption
  // subkey and not of the primary key. The own key comes after the recipients so that the sender
  // can read the sent copy.
  EXPECT_EQ(pkesk_key_ids(armored), (std::vector<std::string>{subkey_id("rob@example.test"),
                                                              subkey_id("dan@example.test"),
                                                              subkey_id("alice@example.test")}));
  const auto before = std::chrono::system_clock::now();
  // The output file is created empty beforehand, so --yes is needed for gpg to overwrite it
  // without asking.
  const std::string status = keys.gpg.status("--decrypt -o " + keys.gpg.file("out", "") + " --yes " +
                                             file("enc.asc", armored));
  EXPECT_NE(status.find("[GNUPG:] DECRYPTION_INFO 2 9"), std::string::npos) << status;  // MDC, AES-256
  EXPECT_NE(status.find("[GNUPG:] DECRYPTION_OKAY"), std::string::npos) << status;
  EXPECT_EQ(keys.gpg.run("--decrypt " + file("enc.asc", armored)), plain.inner_entity);
  const std::string packets = keys.gpg.run("--list-packets " + file("enc.asc", armored));
  // The plaintext sits directly in a literal packet, with no compression layer around it.
  EXPECT_EQ(packets.find(":compressed packet:"), std::string::npos) << packets;
  std::smatch literal;
  // Mode b, hex 62, marks binary data, so the receiving program leaves the line endings alone. The
  // file name is empty and gives nothing away.
  ASSERT_TRUE(std::regex_search(packets, literal, std::regex(":literal data packet:\\s+mode b \\(62\\), created (\\d+), "
                                                             "name=\"\",")))
      << packets;
  const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(literal[1])));
  // `before` is taken after the message was made, so the creation time may lie slightly before it.
  // The absolute difference accepts either direction, up to a minute.
  EXPECT_LE(std::chrono::abs(created - before), std::chrono::seconds(60));

  // The same key text twice gives two packets for it; no own key, none for the sender.
  const std::string twice = apply(item, {"rob@example.test", "rob@example.test"});
  // Two packets for Rob and one for Alice's own key make 3; recipients are not reduced to distinct
  // keys.
  EXPECT_EQ(pkesk_key_ids(body_of(two_parts(twice, boundary_of(twice, "----=_bv_pgpenc_")).second)).size(), 3u);
  // With the method named and only encryption asked for, a missing own key is no error: the
  // message goes out without a packet for the sender. The automatic method refuses in the same
  // situation.
  account.email = "nobody@example.test";
  const std::string alone = apply(item, {"rob@example.test"});
  EXPECT_EQ(pkesk_key_ids(body_of(two_parts(alone, boundary_of(alone, "----=_bv_pgpenc_")).second)),
            std::vector<std::string>{subkey_id("rob@example.test")});
}

// Own keys for both protocols are stored, so the OpenPGP boundary shows which one the automatic
// choice takes. Signing happens first and the whole signed entity is encrypted, which hides the
// signature from outsiders.
TEST_F(OutgoingCrypto, AutomaticSigningAndEncryptionPrefersOpenPgpAndNestsTheSignedEntity) {
  own_pgp();
  own_smime();
  pgp_recipients();
  const OutboxItem item = item_of(R"({"sign":true,"encrypt":true})");
  const ProtectedSplit plain = plain_split(item);
  const std::string sent = apply(item);
  const std::string b = boundary_of(sent, "----=_bv_pgpenc_");
  ASSERT_FALSE(b.empty()) << sent;
  const std::string inner = keys.gpg.run("--decrypt " + file("enc.asc", body_of(two_parts(sent, b).second)));
  const std::string sb = boundary_of(inner, "----=_bv_pgpsig_");
  // The decrypted text starts straight with Content-Type: the outer headers are not repeated
  // inside the encrypted part.
  ASSERT_TRUE(inner.starts_with("Content-Type: multipart/signed; micalg=pgp-sha256;")) << inner;
  const Parts signed_parts = two_parts(inner, sb);
  EXPECT_EQ(signed_parts.first, plain.inner_entity);
  EXPECT_TRUE(test::gpg_signature_good(keys.gpg, body_of(signed_parts.second), signed_parts.first));
  // The first 16 characters are the fixed prefix "----=_bv_pgpenc_", which stays the same while
  // the hex digits after it change.
  EXPECT_NE(apply(item).find(b.substr(0, 16)), std::string::npos);
  EXPECT_EQ(apply(item).find(b), std::string::npos);  // a new boundary every call
}

// As with OpenPGP, the boundary and the signature are taken from the result and the rest is
// compared in full. openssl then checks the detached signature against the first part.
TEST_F(OutgoingCrypto, SmimeSignaturesCarryTwoSignedAttributesAndVerifyInOpenssl) {
  own_smime();
  const OutboxItem item = item_of(R"({"sign":true,"method":"S/MIME"})");
  const ProtectedSplit plain = plain_split(item);
  const std::string sent = apply(item);
  const std::string b = boundary_of(sent, "----=_bv_smime_");
  ASSERT_FALSE(b.empty()) << sent;
  const Parts parts = two_parts(sent, b);
  const std::string p7s = body_of(parts.second);
  EXPECT_EQ(sent, join_outer_headers(plain.outer_headers,
                                     "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
                                     "micalg=sha-256; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" +
                                         plain.inner_entity + "\r\n--" + b +
                                         "\r\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
                                         "Content-Transfer-Encoding: base64\r\n"
                                         "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n" +
                                         p7s + "\r\n--" + b + "--\r\n"));
  // Lines must be exactly 76 characters except the last, which has no CR LF because two_parts()
  // cut it off. With 100 characters the first line ends at 76, `at` moves to 78, and the remaining
  // 24 are checked against the limit.
  for (std::size_t at = 0, end; at < p7s.size(); at = end + 2) {
    end = p7s.find("\r\n", at);
    if (end == std::string::npos) {
      EXPECT_LE(p7s.size() - at, 76u);
      break;
    }
    EXPECT_EQ(end - at, 76u);
  }
  smime_file("first", parts.first);
  smime_file("sig.b64", p7s);
  openssl("openssl base64 -d -in sig.b64 -out sig.der");
  // The signature is detached, so the content is supplied with -content, and -binary keeps openssl
  // from converting its line endings. The chain has to end at the test CA.
  EXPECT_NO_THROW(openssl("openssl cms -verify -binary -inform DER -in sig.der -content first -CAfile \"$CA/ca.crt\" "
                          "-out /dev/null"));
  const std::string printed = openssl("openssl cms -cmsout -print -inform DER -in sig.der");
  EXPECT_NE(printed.find("version: 1"), std::string::npos) << printed;
  // With signed attributes present, the signature covers the attributes, and messageDigest ties
  // them to the content. CMS requires exactly these two; signing time and capabilities are left
  // out.
  EXPECT_EQ(test::count_occurrences(printed, "object: contentType"), 1u) << printed;
  EXPECT_EQ(test::count_occurrences(printed, "object: messageDigest"), 1u) << printed;
  EXPECT_EQ(printed.find("signingTime"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("SMIMECapabilities"), std::string::npos) << printed;
  EXPECT_NE(printed.find("algorithm: sha256WithRSAEncryption (1.2.840.113549.1.1.11)"), std::string::npos) << printed;
  // The content is absent from the structure because it travels as the first part of the mail.
  EXPECT_NE(printed.find("eContent: <ABSENT>"), std::string::npos) << printed;
  // Only the signer's own certificate is included, without the CA's.
  EXPECT_EQ(test::count_occurrences(printed, "cert_info:"), 1u) << printed;
  // The attributes are signed in their DER encoding, which sorts a set by its encoded bytes, so
  // their order affects whether the signature verifies.
  EXPECT_LT(printed.find("object: contentType"), printed.find("object: messageDigest"));
  const std::string asn1 = openssl("openssl asn1parse -inform DER -in sig.der");
  EXPECT_NE(asn1.find(":sha256\n"), std::string::npos) << asn1;
  EXPECT_NE(asn1.find("NULL"), std::string::npos) << asn1;
}

TEST_F(OutgoingCrypto, SmimeEncryptionDecryptsWithEachKeyAndSignedMailVerifiesInside) {
  own_smime();
  smime_recipients();
  const OutboxItem item = item_of(R"({"encrypt":true,"method":"smime"})", "Rob <rob@example.test>", "dan@example.test");
  const ProtectedSplit plain = plain_split(item);
  const std::string sent = apply(item, {"rob@example.test", "dan@example.test"});
  // An enveloped message is a single part without a boundary, so its headers are constant and can
  // be compared whole.
  const std::string head =
      "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n";
  ASSERT_TRUE(sent.starts_with(join_outer_headers(plain.outer_headers, head))) << sent;
  const std::string base64 = sent.substr(join_outer_headers(plain.outer_headers, head).size());
  // The base64 ends in one CR LF and no blank line. It is removed for the comparison below, since
  // wrap_base64_lines() adds no line end of its own.
  ASSERT_TRUE(base64.ends_with("\r\n"));
  EXPECT_FALSE(base64.ends_with("\r\n\r\n"));
  EXPECT_FALSE(has_bare_lf(sent));
  const std::string text = base64.substr(0, base64.size() - 2);
  // Joining the lines and wrapping them again must give the same text, which proves the 76-column
  // layout without looking at single lines.
  EXPECT_EQ(text, wrap_base64_lines(std::regex_replace(text, std::regex("\r\n"), "")));
  smime_file("enc.b64", text);
  openssl("openssl base64 -d -in enc.b64 -out enc.der");
  // Alice is among the readers although she is not a recipient: her own certificate was stored, so
  // the message is encrypted to it too.
  for (const char* name : {"bob", "carl", "alice"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(openssl(std::string("openssl cms -decrypt -binary -inform DER -in enc.der -recip ") + name + ".crt -inkey " +
                      name + ".key"),
              plain.inner_entity);
  }
  const std::string printed = openssl("openssl cms -cmsout -print -inform DER -in enc.der");
  // ktri is key transport, the content key encrypted with an RSA key, once each for Rob, Dan and
  // Alice. The rsaEncryption identifier means PKCS #1 v1.5 padding and not OAEP.
  EXPECT_EQ(test::count_occurrences(printed, "d.ktri:"), 3u) << printed;
  EXPECT_EQ(test::count_occurrences(printed, "algorithm: rsaEncryption (1.2.840.113549.1.1.1)"), 3u) << printed;
  EXPECT_NE(printed.find("algorithm: aes-256-cbc (2.16.840.1.101.3.4.1.42)"), std::string::npos) << printed;
  // One recipient info per certificate; the toolkit writes the SET OF in DER order
  // (by encoding), so the serial numbers, not the input, decide their order.
  for (const char* name : {"bob", "carl", "alice"}) {
    const std::string serial = openssl(std::string("openssl x509 -noout -serial -in ") + name + ".crt");  // serial=HEX
    // openssl prints "serial=", the hex digits and a line feed. Dropping 7 characters in front and
    // 1 behind leaves size - 8: "serial=0A1B\n" has 12 characters, so 4 are taken from position 7.
    EXPECT_EQ(test::count_occurrences(printed, "serialNumber: 0x" + serial.substr(7, serial.size() - 8)), 1u) << name;
  }
  const std::string asn1 = openssl("openssl asn1parse -inform DER -in enc.der");
  // The parameter after the cipher's identifier is the initialisation vector, 16 bytes shown as 32
  // hex digits, the block size AES needs.
  EXPECT_TRUE(std::regex_search(asn1, std::regex(":aes-256-cbc\\n.*prim: OCTET STRING +\\[HEX DUMP\\]:[0-9A-F]{32}\\n")))
      << asn1;

  // Signed and encrypted: the plaintext is the multipart/signed entity, verified by openssl.
  const OutboxItem both = item_of(R"({"sign":true,"encrypt":true,"method":"smime"})");
  const std::string sent_both = apply(both);
  // The outer headers are cut off first; body_of() then drops the S/MIME headers up to the blank
  // line and leaves the base64.
  smime_file("both.b64", body_of(sent_both.substr(plain_split(both).outer_headers.size())));
  openssl("openssl base64 -d -in both.b64 -out both.der");
  const std::string inner = openssl("openssl cms -decrypt -binary -inform DER -in both.der -recip bob.crt -inkey bob.key");
  ASSERT_TRUE(inner.starts_with("Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"")) << inner;
  const Parts parts = two_parts(inner, boundary_of(inner, "----=_bv_smime_"));
  // `plain` was split from the other item, but the two differ only in addresses and crypto
  // settings. Those do not reach the inner entity, so it can be compared here as well.
  EXPECT_EQ(parts.first, plain.inner_entity);
  smime_file("first", parts.first);
  smime_file("sig.b64", body_of(parts.second));
  openssl("openssl base64 -d -in sig.b64 -out sig.der");
  EXPECT_NO_THROW(openssl("openssl cms -verify -binary -inform DER -in sig.der -content first -CAfile \"$CA/ca.crt\" "
                          "-out /dev/null"));
}

TEST_F(OutgoingCrypto, TheMessageIsSplitIntoOuterHeadersAndTheProtectedEntity) {
  // A folded line moves with its header. Content-Type, Content-Transfer-Encoding and
  // Content-Disposition go inside, whatever their case and with their spelling kept, while
  // Content-ID and Content-Description stay outside. If none of the three is present, a text/plain
  // type is supplied. Header lines come out with CR LF but the body is left as it was, and a text
  // without a blank line counts as body only. Invalid UTF-8 in a header becomes U+FFFD.
  const struct {
    std::string message;
    std::string outer, inner;
  } cases[] = {
      {"Subject: a\r\n long\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"x\"\r\nX-A: 1\r\n\r\nbody",
       "Subject: a\r\n long\r\nX-A: 1\r\n", "Content-Type: multipart/mixed;\r\n\tboundary=\"x\"\r\n\r\nbody"},
      {"Content-ID: <c>\r\nContent-Description: d\r\nMIME-Version: 1.0\r\nCONTENT-TRANSFER-ENCODING: 7bit\r\n"
       "content-disposition: inline\r\n\r\nb",
       "Content-ID: <c>\r\nContent-Description: d\r\nMIME-Version: 1.0\r\n",
       "CONTENT-TRANSFER-ENCODING: 7bit\r\ncontent-disposition: inline\r\n\r\nb"},
      {"Subject: x\nFrom: a@b\n\nline\n", "Subject: x\r\nFrom: a@b\r\n",
       "Content-Type: text/plain; charset=utf-8\r\n\r\nline\n"},
      {"no header at all", "", "Content-Type: text/plain; charset=utf-8\r\n\r\nno header at all"},
      {"Subject: \xFF\r\r\n\r\nb", "Subject: \xEF\xBF\xBD\r\n", "Content-Type: text/plain; charset=utf-8\r\n\r\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ProtectedSplit split = split_protected_entity(c.message);
    EXPECT_EQ(split.outer_headers, c.outer);
    EXPECT_EQ(split.inner_entity, c.inner);
  }
  // MIME-Version is added between the outer headers and the entity only if it is missing; the next
  // check shows that an existing one is recognised in any case.
  EXPECT_EQ(join_outer_headers("Subject: x\r\n", "Content-Type: t\r\n\r\nb"),
            "Subject: x\r\nMIME-Version: 1.0\r\nContent-Type: t\r\n\r\nb");
  EXPECT_EQ(join_outer_headers("mime-VERSION: 1.0\r\n", "E"), "mime-VERSION: 1.0\r\nE");
  // The address is trimmed and put in lower case, including letters outside ASCII such as Ä. A
  // closing bracket before the opening one is not a pair, so that text is returned whole.
  EXPECT_EQ(address_in_angle_brackets("  \"Rob, R.\" < Rob@Example.TEST >  "), "rob@example.test");
  EXPECT_EQ(address_in_angle_brackets(" \xC3\x84nne@example.test"), "\xC3\xA4nne@example.test");
  EXPECT_EQ(address_in_angle_brackets("a> <b"), "a> <b");
  // A break goes only between lines: 76 characters give none, 77 give one, and 152, exactly two
  // full lines, give one and not a second at the end.
  EXPECT_EQ(wrap_base64_lines(std::string(76, 'a')), std::string(76, 'a'));
  EXPECT_EQ(wrap_base64_lines(std::string(77, 'a')), std::string(76, 'a') + "\r\na");
  EXPECT_EQ(wrap_base64_lines(std::string(152, 'a')), std::string(76, 'a') + "\r\n" + std::string(76, 'a'));
}

TEST_F(OutgoingCrypto, ABodyWithBareLineFeedsIsSignedAndSentWithCrLf) {
  own_pgp();
  OutboxItem item = item_of(R"({"sign":true,"method":"pgp"})");
  item.attachments_json = "[]";
  const std::string sent = apply(item);
  EXPECT_FALSE(has_bare_lf(sent));
  const Parts parts = two_parts(sent, boundary_of(sent, "----=_bv_pgpsig_"));
  // Line endings have to be converted before the signature is made. Converting afterwards would
  // send bytes other than those that were signed.
  EXPECT_EQ(parts.first, to_crlf_line_endings(plain_split(item).inner_entity));
}

TEST_F(OutgoingCrypto, TheMethodChoosesTheProtocol) {
  own_pgp();
  own_smime();
  // Own keys for both protocols are stored, so each spelling is judged purely by the boundary
  // prefix it leads to. An empty method ends at OpenPGP through the automatic choice.
  const std::pair<const char*, const char*> methods[] = {
      {"OpenPGP", "----=_bv_pgpsig_"}, {"PGP", "----=_bv_pgpsig_"}, {"S/MIME", "----=_bv_smime_"},
      {"SMIME", "----=_bv_smime_"},    {" pgp", "----=_bv_pgpsig_"}, {"gpg", "----=_bv_pgpsig_"},
      {"", "----=_bv_pgpsig_"}};
  for (const auto& [method, prefix] : methods) {
    SCOPED_TRACE(method);
    const std::string sent = apply(item_of(std::string(R"({"sign":true,"method":")") + method + "\"}"));
    EXPECT_FALSE(boundary_of(sent, prefix).empty());
  }
  // Automatic with only an own S/MIME certificate is S/MIME.
  account.email = "carl@example.test";
  test::store_test_smime_identity(db(), vault(), "alice");  // a second own identity
  // The refusal names both protocols, which is the text of the automatic choice; a plain "pgp"
  // would name OpenPGP alone. The leading space is therefore not trimmed, and the value counts as
  // automatic. Alice's stored keys do not serve Carl's address.
  EXPECT_EQ(refusal(item_of(R"({"sign":true,"method":" pgp"})")),
            "Kein eigener OpenPGP- oder S/MIME-Schlüssel für carl@example.test gefunden. Bitte in den Einstellungen "
            "anlegen oder importieren.");
}

// The order of the steps matters: the store begins without own keys, later statements damage rows
// that earlier ones still needed, and the own keys are added only once the cases without them are
// done.
TEST_F(OutgoingCrypto, RefusalsCarryTheirTextsInTheOrderTheChecksRun) {
  pgp_recipients();
  test::store_test_pgp_key(db(), vault(), keys.fay_public, "fay@example.test");
  test::store_test_pgp_key(db(), vault(), keys.gil_public, "gil@example.test");
  test::store_test_pgp_key(db(), vault(), test::gpg_test_keys().revoked_public, "gone@example.test");
  test::store_test_pgp_key(db(), vault(), test::gpg_test_keys().expired_public, "old@example.test");
  test::store_test_smime_certificate(db(), "ec", "ec@example.test");
  test::store_test_smime_certificate(db(), "bob", "rob@example.test");
  // Mixed case on purpose: refusals quote the account's address as written, while recipients are
  // listed in lower case.
  account.email = "Alice@Example.test";

  const std::string no_own = "Kein eigener OpenPGP- oder S/MIME-Schlüssel für Alice@Example.test gefunden. Bitte in "
                             "den Einstellungen anlegen oder importieren.";
  EXPECT_EQ(refusal(item_of(R"({"sign":true})")), no_own);
  EXPECT_EQ(refusal(item_of(R"({"encrypt":true,"method":"auto"})")), no_own);
  EXPECT_EQ(refusal(item_of(R"({"sign":1})")).empty(), false);
  EXPECT_EQ(refusal(item_of(R"({"sign":true,"method":"pgp"})")),
            "Kein eigener OpenPGP-Schlüssel zum Signieren für Alice@Example.test vorhanden.");
  // The recipient has no certificate either, yet the text is about the sender: the own certificate
  // is checked before the recipients.
  EXPECT_EQ(refusal(item_of(R"({"sign":true,"encrypt":true,"method":"smime"})", "x@example.test"), {"x@example.test"}),
            "Kein eigenes S/MIME-Zertifikat zum Signieren für Alice@Example.test vorhanden.");
  // Missing keys are collected into one message in the order given, reduced to lower-case
  // addresses. Rob has a key and is left out.
  EXPECT_EQ(refusal(item_of(R"({"encrypt":true,"method":"pgp"})"),
                    {"x@example.test", "rob@example.test", "Y <Y@Example.test>"}),
            "OpenPGP-Public-Key fehlt für Empfänger: x@example.test, y@example.test. Bitte in den Einstellungen "
            "importieren oder per WKD suchen.");
  // Both keys are stored, but a revoked or expired one counts as missing.
  EXPECT_EQ(refusal(item_of(R"({"encrypt":true,"method":"pgp"})"), {"gone@example.test", "old@example.test"}),
            "OpenPGP-Public-Key fehlt für Empfänger: gone@example.test, old@example.test. Bitte in den Einstellungen "
            "importieren oder per WKD suchen.");
  // Dan has an OpenPGP key only, and a key of one protocol does not stand in for the other.
  EXPECT_EQ(refusal(item_of(R"({"encrypt":true,"method":"smime"})"), {"dan@example.test", "rob@example.test"}),
            "S/MIME-Zertifikat fehlt für Empfänger: dan@example.test. Bitte in den Einstellungen importieren.");
  // This certificate is found by address and fails only when its key is needed, because key
  // transport here takes RSA keys alone. Only the start is compared, as details follow.
  EXPECT_TRUE(refusal(item_of(R"({"encrypt":true,"method":"smime"})"), {"rob@example.test", "ec@example.test"})
                  .starts_with("Kein unterstützter RSA Public-Key im Zertifikat: "));
  // Gil's key passes the lookup, so the failure is reported by the encryption step and not as a
  // missing key.
  EXPECT_TRUE(refusal(item_of(R"({"encrypt":true,"method":"pgp"})"), {"gil@example.test"})
                  .starts_with("OpenPGP-Verschlüsselung fehlgeschlagen: "));
  // Broken material in the store.
  test::execute(db(), "UPDATE crypto_keys SET public_material = 'junk' WHERE email = 'dan@example.test'");
  EXPECT_TRUE(refusal(item_of(R"({"encrypt":true,"method":"pgp"})"), {"dan@example.test"})
                  .starts_with("Ungültiger Empfänger-OpenPGP-Schlüssel: "));
  // Rob has a row for each protocol; the extra condition leaves his OpenPGP key intact.
  test::execute(db(), "UPDATE crypto_keys SET public_material = 'junk' WHERE protocol = 'smime' AND "
                      "email = 'rob@example.test'");
  EXPECT_TRUE(refusal(item_of(R"({"encrypt":true,"method":"smime"})"), {"rob@example.test"})
                  .starts_with("Ungültiges S/MIME-Zertifikat für rob@example.test: "));

  // Own keys whose secret is gone from the vault, or unusable.
  own_pgp();
  own_smime();
  account.email = "alice@example.test";
  // A secret is filed in the vault under "crypto_key:" and the id of its row, so the ids are
  // needed to replace or remove the secrets while the rows remain.
  const auto pgp_id = test::query_texts(db(), "SELECT id FROM crypto_keys WHERE is_own = 1 AND protocol = 'openpgp'");
  const auto smime_id = test::query_texts(db(), "SELECT id FROM crypto_keys WHERE is_own = 1 AND protocol = 'smime'");
  // The row still describes Alice's key; only the secret behind it is exchanged for one locked
  // with a passphrase, which signing cannot open.
  put_vault_secret(vault(), "crypto_key:" + pgp_id.at(0), test::gpg_test_keys().pat_secret);
  EXPECT_EQ(refusal(item_of(R"({"sign":true,"method":"pgp"})")),
            "OpenPGP Secret Key ungültig: the secret key is protected by a passphrase");
  // This is complete JSON with both fields present, so reading it succeeds and the contents are
  // what gets refused. The next case is cut off and fails earlier, with a different text.
  put_vault_secret(vault(), "crypto_key:" + smime_id.at(0), R"({"keyDerB64":"AAAA","certDerB64":"AAAA"})");
  EXPECT_EQ(refusal(item_of(R"({"sign":true,"method":"smime"})")), "S/MIME Zertifikat ungültig");
  put_vault_secret(vault(), "crypto_key:" + smime_id.at(0), R"({"keyDerB64":"AAAA",)");
  EXPECT_FALSE(refusal(item_of(R"({"sign":true,"method":"smime"})")).starts_with("S/MIME"));
  remove_vault_secret(vault(), "crypto_key:" + pgp_id.at(0));
  remove_vault_secret(vault(), "crypto_key:" + smime_id.at(0));
  // The recipient has no key, but the missing secret is reported: the signing key is loaded before
  // the recipients' keys are looked up.
  EXPECT_EQ(refusal(item_of(R"({"sign":true,"encrypt":true,"method":"pgp"})"), {"nokey@example.test"}),
            "Privater OpenPGP-Schlüssel fehlt im Tresor.");
  EXPECT_EQ(refusal(item_of(R"({"sign":true,"method":"smime"})")), "Privater S/MIME-Schlüssel fehlt im Tresor.");
  // Neither flag: the message as built.
  EXPECT_EQ(apply(item_of(R"({"sign":false,"encrypt":false,"method":"pgp"})")).find("multipart/"),
            std::string::npos);
}

TEST_F(OutgoingCrypto, ARetiredEncryptionSubkeyIsPassedOverForTheNextValidOne) {
  test::store_test_pgp_key(db(), vault(), keys.fay_public, "fay@example.test");
  // Without an own key there is no packet for the sender, so the list holds Fay's packet alone and
  // can be compared with exactly one subkey.
  account.email = "nobody@example.test";
  const std::string sent = apply(item_of(R"({"encrypt":true,"method":"pgp"})"), {"fay@example.test"});
  EXPECT_EQ(pkesk_key_ids(body_of(two_parts(sent, boundary_of(sent, "----=_bv_pgpenc_")).second)),
            std::vector<std::string>{keys.fay_valid_subkey});
}

}  // namespace
}  // namespace outgoing_crypto_test
}  // namespace bv
