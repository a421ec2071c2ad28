#include "support/outgoing_crypto_keys.h"

#include <chrono>
#include <regex>

#include "mail_crypto/key_store.h"
#include "mail_crypto/openpgp_keys.h"
#include "mail_crypto/smime_certificate.h"
#include "mail_crypto/smime_pkcs12.h"

namespace bv::test {
namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

const OutgoingCryptoKeys& outgoing_crypto_keys() {
  static const OutgoingCryptoKeys* keys = [] {
    auto* k = new OutgoingCryptoKeys;
    GpgHome& h = k->gpg;
    const auto make = [&](std::string_view uid, std::string_view algo, std::string_view usage,
                          std::string_view extra = "") {
      h.run(std::string(extra) + " --passphrase '' --quick-generate-key " + quoted(uid) + " " + std::string(algo) +
            " " + std::string(usage) + " never");
      return h.fingerprint(uid);
    };
    const auto secret_of = [&](const std::string& fpr) {
      return h.run("--passphrase '' --armor --export-secret-keys " + fpr);
    };
    k->alice_fpr = make("Alice Test <alice@example.test>", "future-default", "default");
    k->alice_secret = secret_of(k->alice_fpr);
    k->rsa_secret = secret_of(make("Ray Rsa <rsa@example.test>", "rsa2048", "sign"));
    k->ecdsa_secret = secret_of(make("Ed Ecdsa <ecdsa@example.test>", "nistp256", "sign"));

    const std::string rob = make("Rob Rsa <rob@example.test>", "rsa3072", "cert,sign");
    h.run("--passphrase '' --quick-add-key " + rob + " rsa3072 encr never");
    k->rob_public = h.run("--armor --export " + rob);
    k->dan_public = h.run("--armor --export " + make("Dan Test <dan@example.test>", "future-default", "default"));

    const auto two_years_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(24 * 730))
                                   .count();
    const std::string faked = "--faked-system-time " + std::to_string(two_years_ago);
    const std::string fay = make("Fay Test <fay@example.test>", "ed25519", "sign", faked);
    h.run(faked + " --passphrase '' --quick-add-key " + fay + " cv25519 encr 1y");
    h.run("--passphrase '' --quick-add-key " + fay + " cv25519 encr never");
    k->fay_public = h.run("--armor --export " + fay);
    const std::string listing = h.run("--with-colons --list-keys " + fay);
    std::size_t field = listing.rfind("\nsub:") + 1;  // the last subkey, the valid one
    for (int i = 0; i < 4; ++i) field = listing.find(':', field) + 1;
    k->fay_valid_subkey = listing.substr(field, 16);

    const std::string gil = make("Gil Test <gil@example.test>", "ed25519", "sign");
    h.run("--passphrase '' --quick-add-key " + gil + " elg2048 encr never");
    k->gil_public = h.run("--armor --export " + gil);

    SmimeWorkshop& w = k->smime;
    for (const char* name : {"alice", "bob", "carl"}) {
      w.make_certificate(name, std::string("/CN=") + name + " Test",
                         std::string("subjectAltName=email:") + name + "@example.test\n"
                                                                        "extendedKeyUsage=emailProtection");
    }
    w.make_pkcs12("alice", "alice.p12", "pass");
    w.make_certificate("ec", "/CN=Ec Test", "subjectAltName=email:ec@example.test", false, "ec");
    return k;
  }();
  return *keys;
}

void store_test_pgp_key(DatabaseState& db, VaultStore& vault, std::string_view armored, std::string_view email) {
  OpenPgpKeyImport import = parse_openpgp_key_import(armored, email, std::nullopt);
  if (import.vault_secret) {
    import.record.is_own = true;
    store_own_crypto_key(db, vault, import.record, import.vault_secret->text());
  } else {
    store_crypto_key(db, import.record);
  }
}

void store_test_smime_identity(DatabaseState& db, VaultStore& vault, std::string_view name) {
  const auto& w = outgoing_crypto_keys().smime;
  const Pkcs12Import import = import_pkcs12(w.bytes(std::string(name) + ".p12"), "pass", std::nullopt);
  store_own_crypto_key(db, vault, import.record, import.vault_secret.text());
}

void store_test_smime_certificate(DatabaseState& db, std::string_view name, std::string_view email) {
  const auto& w = outgoing_crypto_keys().smime;
  CertificateSummary summary = read_certificate_import(w.text(std::string(name) + ".crt"));
  summary.email = std::string(email);
  store_crypto_key(db, smime_certificate_record(summary, std::nullopt, false));
}

std::size_t count_occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> pkesk_key_ids(const GpgHome& gpg, std::string_view armored) {
  const std::string listing = gpg.status("--list-packets --list-only " + gpg.file("enc.asc", armored));
  std::vector<std::string> ids;
  const std::regex line(":pubkey enc packet: version 3, algo \\d+, keyid ([0-9A-F]{16})");
  for (std::sregex_iterator it(listing.begin(), listing.end(), line), end; it != end; ++it) ids.push_back((*it)[1]);
  return ids;
}

std::string first_subkey_id(const GpgHome& gpg, std::string_view who) {
  const std::string listing = gpg.run("--with-colons --list-keys " + std::string(who));
  std::size_t field = listing.find("\nsub:") + 1;  // sub:validity:bits:algo:keyid:...
  for (int i = 0; i < 4; ++i) field = listing.find(':', field) + 1;
  return listing.substr(field, 16);
}

bool gpg_signature_good(const GpgHome& gpg, std::string_view signature, std::string_view data) {
  return gpg.status("--verify " + gpg.file("s.asc", signature) + " " + gpg.file("data", data))
             .find("[GNUPG:] GOODSIG") != std::string::npos;
}

}  // namespace bv::test
