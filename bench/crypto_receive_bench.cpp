// Figures of received-mail crypto: S/MIME verification of 1,000 messages signed by
// openssl, beside openssl's own command once per message and beside OpenSSL's
// CMS_verify in the same process (the floor); what the analysis costs an MBOX import
// of 10,000 plain messages; and the peak resident-set growth of decrypting a 10 MiB
// enveloped message.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>

#include "lifecycle/startup.h"
#include "mail/mail_import.h"
#include "mail_crypto/crypto_analysis.h"
#include "mail_crypto/key_store.h"
#include "mail_crypto/smime_certificate.h"
#include "mail_crypto/smime_decrypt.h"
#include "mail_crypto/smime_pkcs12.h"
#include "mail_crypto/smime_verify.h"
#include "mbox_corpus.h"
#include "platform/headless_shell.h"
#include "process_memory.h"
#include "storage/db.h"
#include "storage/vault.h"
#include "support/smime_identities.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSigned = 1'000;
constexpr int kStoreRows = 100;
constexpr int kPlain = 10'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::shared_ptr<bv::DatabaseState> fresh_store(const fs::path& dir) {
  auto db = bv::open_database_state(dir);
  bv::with_connection(*db, [](bv::sqlite::Connection& conn) {
    conn.execute_batch("INSERT INTO accounts (id, kind, display_name, email) VALUES ('acc', 'imap_smtp', 'A', 'a@x')");
  });
  return db;
}

// OpenSSL's own check of one message: the detached content read by its S/MIME reader,
// the signer certificate taken from the message and not checked against a chain.
bool openssl_cms_verify(const std::string& message) {
  BIO* in = BIO_new_mem_buf(message.data(), static_cast<int>(message.size()));
  BIO* content = nullptr;
  CMS_ContentInfo* cms = SMIME_read_CMS(in, &content);
  const bool ok = cms && CMS_verify(cms, nullptr, nullptr, content, nullptr, CMS_NO_SIGNER_CERT_VERIFY) == 1;
  CMS_ContentInfo_free(cms);
  BIO_free(content);
  BIO_free(in);
  ERR_clear_error();
  return ok;
}

double import_seconds(const fs::path& dir, const fs::path& mbox, bool analysis) {
  auto db = fresh_store(dir);
  bv::VaultStore vault(dir, nullptr, false);
  bv::HeadlessShell shell;
  shell.script_open_dialog({mbox.string()});
  bv::detail::set_crypto_analysis_enabled(analysis);
  const auto start = Clock::now();
  (void)bv::import_eml_or_mbox(shell, "acc", true, *db, vault);
  const double s = seconds_since(start);
  bv::detail::set_crypto_analysis_enabled(true);
  return s;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brivant-crypto-receive-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bv::test::SmimeWorkshop w;
  w.make_certificate("alice", "/CN=Alice Sender", "subjectAltName=email:alice@example.test");
  w.make_certificate("own", "/CN=Olga Own", "subjectAltName=email:owner@example.test");
  w.make_pkcs12("own", "own.p12", "pw");
  w.run("for i in $(seq 0 " + std::to_string(kSigned - 1) +
        "); do printf 'Content-Type: text/plain; charset=utf-8\\r\\n\\r\\nNachricht %s, signiert.\\r\\n' $i | "
        "openssl cms -sign -signer alice.crt -inkey alice.key -from alice@example.test -to owner@example.test "
        "-subject Signiert -out s$i.msg; done");
  std::vector<std::string> messages;
  for (int i = 0; i < kSigned; ++i) messages.push_back(w.text("s" + std::to_string(i) + ".msg"));

  // The store: Alice's certificate and 99 other rows.
  auto db = fresh_store(dir / "verify");
  const bv::CryptoKeyRecord alice = bv::smime_certificate_record(bv::read_certificate_import(w.text("alice.crt")),
                                                                 std::nullopt, false);
  bv::store_crypto_key(*db, alice);
  for (int i = 1; i < kStoreRows; ++i) {
    bv::CryptoKeyRecord other = alice;
    other.id = "other-" + std::to_string(i);
    other.email = "other" + std::to_string(i) + "@example.test";
    other.fingerprint = std::string(60, 'A') + std::to_string(1000 + i);
    bv::store_crypto_key(*db, other);
  }

  int valid = 0;
  const auto ours_start = Clock::now();
  for (const auto& m : messages) {
    const auto got = bv::verify_smime_multipart_signed(m, "alice@example.test", *db);
    valid += got && got->info.signature_status == "valid" ? 1 : 0;
  }
  const double ours_s = seconds_since(ours_start);

  int floor_valid = 0;
  const auto floor_start = Clock::now();
  for (const auto& m : messages) floor_valid += openssl_cms_verify(m) ? 1 : 0;
  const double floor_s = seconds_since(floor_start);

  int command_valid = 0;
  const auto command_start = Clock::now();
  for (int i = 0; i < kSigned; ++i) {
    const std::string command = "openssl cms -verify -noverify -in '" + (w / ("s" + std::to_string(i) + ".msg")).string() +
                                "' -out /dev/null 2>/dev/null";
    command_valid += std::system(command.c_str()) == 0 ? 1 : 0;
  }
  const double command_s = seconds_since(command_start);
  std::printf("S/MIME verification of %d messages (RSA 2048, %d-row store): ours %.3f s (%d valid), "
              "openssl cms -verify per message %.2f s (%d), CMS_verify in process %.3f s (%d); "
              "ours/command %.3f (target <= 0.1), ours/CMS_verify %.2f (target <= 1.5)\n",
              kSigned, kStoreRows, ours_s, valid, command_s, command_valid, floor_s, floor_valid, ours_s / command_s,
              ours_s / floor_s);

  // Detection cost on plain mail: the same import with the analysis and without, the
  // fastest of three runs each, taken in turns; and the analysis of those messages alone.
  const fs::path mbox = dir / "plain.mbox";
  bench::write_mbox_corpus(mbox, kPlain);
  double with_s = 1e9;
  double without_s = 1e9;
  for (int round = 0; round < 3; ++round) {
    without_s = std::min(without_s, import_seconds(dir / ("off" + std::to_string(round)), mbox, false));
    with_s = std::min(with_s, import_seconds(dir / ("on" + std::to_string(round)), mbox, true));
  }
  std::vector<std::string> plain;
  for (int i = 0; i < kPlain; ++i) plain.push_back(bench::mbox_corpus_message(i));
  bv::VaultStore plain_vault(dir / "verify", nullptr, false);
  int analysed = 0;
  const auto analysis_start = Clock::now();
  for (const auto& m : plain) analysed += bv::analyze_message_crypto(m, *db, plain_vault) ? 1 : 0;
  const double analysis_s = seconds_since(analysis_start);
  std::printf("MBOX import of %d plain messages: with the analysis %.2f s, without %.2f s; ratio %.3f (target <= 1.05); "
              "the analysis alone %.4f s (%d results)\n",
              kPlain, with_s, without_s, with_s / without_s, analysis_s, analysed);

  // A 10 MiB enveloped message decrypted with the own key.
  w.run("awk 'BEGIN { printf \"Content-Type: text/plain; charset=utf-8\\r\\n\\r\\n\"; "
        "for (i = 0; i < 163840; i++) printf \"Zeile %07d des grossen Berichts mit etwas Text darin..\\r\\n\", i }' "
        "> big.txt && openssl cms -encrypt -aes256 -in big.txt -out big.msg own.crt");
  const std::string big = w.text("big.msg");
  auto own_db = fresh_store(dir / "decrypt");
  bv::VaultStore vault(dir / "decrypt", nullptr, false);
  const bv::Pkcs12Import own = bv::import_pkcs12(w.bytes("own.p12"), "pw", std::nullopt);
  bv::store_own_crypto_key(*own_db, vault, own.record, own.vault_secret.text());
  bench::reset_peak();
  const long before = bench::status_kib("VmRSS");
  const auto decrypt_start = Clock::now();
  const auto opened = bv::process_smime_pkcs7_mime(big, std::nullopt, *own_db, vault, 0);
  const double decrypt_s = seconds_since(decrypt_start);
  const long growth = bench::status_kib("VmHWM") - before;
  std::printf("decrypting a %.1f MiB enveloped message (%.1f MiB content): %.2f s, %s; peak resident-set growth "
              "%ld KiB = %.2f x the message (target < 4)\n",
              big.size() / 1048576.0, opened && opened->content ? opened->content->size() / 1048576.0 : 0.0, decrypt_s,
              opened && opened->info.decrypted ? "decrypted" : "NOT decrypted", growth, growth * 1024.0 / big.size());

  db.reset();
  own_db.reset();
  fs::remove_all(dir);
  return 0;
}
