// Figures of outgoing crypto, as ratios within one run: PGP/MIME encryption of 1,000
// entities of about 10 KiB to two recipients (Curve25519 and RSA 3072) beside
// `gpg --encrypt --multifile` over the same files in one process (target <= 0.5);
// signing and encrypting one 10 MiB entity with S/MIME beside `openssl cms -sign
// -nodetach | openssl cms -encrypt` (the signature holds the data, so the second step
// encrypts all of it, as ours does) and with OpenPGP beside `gpg --sign --encrypt`
// (targets <= 1.0); and the peak resident size during those two (target: it grows by
// at most 5 times the entity). Keys and certificates are made once per run by gpg and openssl.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/base64.h"
#include "mail_crypto/pgp_encrypt.h"
#include "mail_crypto/pgp_sign.h"
#include "mail_crypto/smime_encrypt.h"
#include "mail_crypto/smime_sign.h"
#include "process_memory.h"
#include "support/gpg_keys.h"
#include "support/smime_identities.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntities = 1000;
constexpr std::size_t kLarge = 10u << 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::uint8_t> der_of(const bv::test::SmimeWorkshop& w, const std::string& command, const char* out) {
  w.run(command + " -outform DER -out " + out);
  return w.bytes(out);
}

std::string entity_of(std::size_t size, int n) {
  std::string out = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  out += "Nachricht " + std::to_string(n) + "\r\n";
  while (out.size() < size) out += "Eine Zeile Text in einer ausgehenden Nachricht, die verschl=C3=BCsselt wird.\r\n";
  return out;
}

}  // namespace

int main() {
  bv::test::GpgHome home;
  home.run("--passphrase '' --quick-generate-key 'Cv Bench <cv@example.test>' future-default default never");
  home.run("--passphrase '' --quick-generate-key 'Rsa Bench <rsa@example.test>' rsa3072 cert,sign never");
  home.run("--passphrase '' --quick-add-key " + home.fingerprint("rsa@example.test") + " rsa3072 encr never");
  const std::vector<std::string> keys = {home.run("--armor --export cv@example.test"),
                                         home.run("--armor --export rsa@example.test")};
  const std::string own_secret = home.run("--passphrase '' --armor --export-secret-keys cv@example.test");

  // 1. 1,000 entities of about 10 KiB.
  const fs::path files = home.path() / "entities";
  fs::create_directories(files);
  std::vector<std::string> entities;
  std::string names;
  for (int i = 0; i < kEntities; ++i) {
    entities.push_back(entity_of(10 * 1024, i));
    const fs::path file = files / ("e" + std::to_string(i) + ".txt");
    std::ofstream(file, std::ios::binary) << entities.back();
    names += " '" + file.string() + "'";
  }
  auto start = Clock::now();
  std::size_t bytes = 0;
  for (const auto& entity : entities) bytes += bv::pgp_mime_encrypt_message(entity, keys).size();
  const double ours = seconds_since(start);
  start = Clock::now();
  home.run("--yes --trust-model always -z 0 -r cv@example.test -r rsa@example.test --encrypt --multifile" + names);
  const double gpg = seconds_since(start);
  std::printf("PGP/MIME encryption of %d entities of 10 KiB to two keys (%zu bytes out): ours %.2f s; gpg --multifile "
              "%.2f s; ratio %.3f (target <= 0.5)\n",
              kEntities, bytes, ours, gpg, ours / gpg);

  // 2. One 10 MiB entity, signed and encrypted.
  const std::string large = entity_of(kLarge, 0);
  const fs::path large_file = home.path() / "large.txt";
  std::ofstream(large_file, std::ios::binary) << large;

  bv::test::SmimeWorkshop w;
  w.make_certificate("bench", "/CN=Bench", "subjectAltName=email:bench@example.test");
  const auto key_der = der_of(w, "openssl pkcs8 -topk8 -nocrypt -in bench.key", "bench.p8");
  const auto cert_der = der_of(w, "openssl x509 -in bench.crt", "bench.der");
  fs::copy_file(large_file, w / "large.txt");

  long rss_before = bench::status_kib("VmRSS");
  bench::reset_peak();
  start = Clock::now();
  {
    const std::string signed_entity = bv::smime_sign_message(large, key_der, cert_der);
    const std::string enveloped = bv::smime_encrypt_message(signed_entity, std::vector<std::vector<std::uint8_t>>{cert_der});
    bytes = enveloped.size();
  }
  const double ours_smime = seconds_since(start);
  const double smime_peak = static_cast<double>(bench::status_kib("VmHWM") - rss_before) / 1024.0;
  start = Clock::now();
  w.run("openssl cms -sign -binary -nodetach -in large.txt -signer bench.crt -inkey bench.key -outform DER | "
        "openssl cms -encrypt -binary -aes256 -inform DER -outform DER -out large.p7m bench.crt");
  const double openssl = seconds_since(start);
  std::printf("S/MIME sign and encrypt of 10 MiB (%zu bytes out): ours %.2f s; openssl cms | openssl cms %.2f s; ratio "
              "%.3f (target <= 1.0)\n",
              bytes, ours_smime, openssl, ours_smime / openssl);

  rss_before = bench::status_kib("VmRSS");
  bench::reset_peak();
  start = Clock::now();
  {
    const std::string signed_entity = bv::pgp_mime_sign_message(large, own_secret);
    bytes = bv::pgp_mime_encrypt_message(signed_entity, keys).size();
  }
  const double ours_pgp = seconds_since(start);
  const double pgp_peak = static_cast<double>(bench::status_kib("VmHWM") - rss_before) / 1024.0;
  start = Clock::now();
  home.run("--yes --trust-model always -z 0 --passphrase '' -u cv@example.test -r cv@example.test -r rsa@example.test "
           "--sign --encrypt -o '" + (home.path() / "large.gpg").string() + "' '" + large_file.string() + "'");
  const double gpg_large = seconds_since(start);
  std::printf("OpenPGP sign and encrypt of 10 MiB (%zu bytes out): ours %.2f s; gpg --sign --encrypt %.2f s; ratio %.3f "
              "(target <= 1.0)\n",
              bytes, ours_pgp, gpg_large, ours_pgp / gpg_large);
  std::printf("peak resident growth during the 10 MiB sign and encrypt: S/MIME %.1f MiB, OpenPGP %.1f MiB "
              "(target <= %.0f MiB, 5 times the entity)\n",
              smime_peak, pgp_peak, 5.0 * static_cast<double>(large.size()) / (1 << 20));
  return 0;
}
