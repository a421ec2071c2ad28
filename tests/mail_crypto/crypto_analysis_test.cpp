// The analysis of whole received messages through the developer line of
// brivant-headless, with gpg and openssl as the senders: which routine each kind of
// message reaches, and the exact outcome it comes back with.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/gpg_keys.h"
#include "support/headless_session.h"
#include "support/smime_mail.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

constexpr std::string_view kInner = "Content-Type: text/plain; charset=utf-8\r\n\r\nGeheime Nachricht\r\n";
constexpr std::string_view kPlainText = "Gr\xC3\xBC\xC3\x9F" "e aus der Datei\n";

std::string pgp_mime_encrypted(std::string_view armored, std::string_view content_type = "") {
  std::string out = "From: Sam Sender <sam@example.test>\r\nTo: owner@example.test\r\nSubject: Geheim\r\n";
  out += content_type.empty()
             ? "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"enc1\"\r\n"
             : std::string(content_type);
  out += "\r\n--enc1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--enc1\r\n"
         "Content-Type: application/octet-stream\r\n\r\n";
  out += armored;
  return out + "\r\n--enc1--\r\n";
}

std::string pgp_mime_signed(std::string_view first, std::string_view signature, std::string_view content_type) {
  std::string out = "From: Sam Sender <sam@example.test>\r\nSubject: Signiert\r\n";
  out += content_type;
  out += "\r\n--sig1\r\n";
  out += first;
  out += "\r\n--sig1\r\nContent-Type: application/pgp-signature\r\n\r\n";
  out += signature;
  return out + "\r\n--sig1--\r\n";
}

std::string text_message(std::string_view from_lines, std::string_view content_type, std::string_view body) {
  return std::string(from_lines) + "Subject: Text\r\n" + std::string(content_type) + "\r\n" + std::string(body);
}

TEST(CryptoAnalysisTest, EveryKindReachesItsRoutineAndComesBackWithItsExactOutcome) {
  test::GpgHome gpg;
  gpg.run("--passphrase '' --quick-generate-key 'Olga Own <owner@example.test>' future-default default never");
  gpg.run("--passphrase '' --quick-generate-key 'Sam Sender <sam@example.test>' future-default default never");
  const std::string own_secret = gpg.run("--armor --passphrase '' --pinentry-mode loopback --export-secret-keys owner@example.test");
  const std::string sam_public = gpg.run("--armor --export sam@example.test");
  const std::string gpg_sign = "--passphrase '' --trust-model always --digest-algo SHA256 -u sam@example.test ";
  const std::string encrypted_mime =
      gpg.run("--armor --trust-model always -r owner@example.test --encrypt -o - " + gpg.file("inner", kInner));
  const std::string encrypted_text =
      gpg.run("--armor --trust-model always -r owner@example.test --encrypt -o - " + gpg.file("text", kPlainText));
  const std::string signature = gpg.run(gpg_sign + "--armor --detach-sign -o - " + gpg.file("first", kInner));
  const std::string clearsigned = gpg.run(gpg_sign + "--clearsign -o - " + gpg.file("clear", "Klartext\n"));
  const test::SmimeMail& m = test::smime_mail();

  test::TempDir xdg;
  test::HeadlessSession host({{"XDG_DATA_HOME", xdg.path().string()}});
  ASSERT_TRUE(host.call("crypto_import_pgp", {{"armored", own_secret}}).contains("ok"));
  ASSERT_TRUE(host.call("crypto_import_pgp", {{"armored", sam_public}}).contains("ok"));
  ASSERT_TRUE(host.call("crypto_import_smime_p12", {{"p12Base64", base64_encode(m.text("own.p12"))}, {"passphrase", "pw"}})
                  .contains("ok"));
  ASSERT_TRUE(host.call("crypto_import_smime_cert", {{"pemOrBase64", m.alice_pem}}).contains("ok"));

  const auto analyze = [&](std::string_view raw) { return host.dev("analyze_message_crypto", {{"dataB64", base64_encode(raw)}})["ok"]; };
  const auto routine = [&](const char* name, std::string_view data, std::optional<std::string> sender) {
    return host.dev(name, {{"dataB64", base64_encode(data)}, {"sender", sender ? Json(*sender) : Json(nullptr)}})["ok"];
  };
  const std::string sam = "sam@example.test";
  const std::string trimmed_encrypted(encrypted_mime.substr(0, encrypted_mime.find_last_not_of("\r\n") + 1));
  const std::string signed_type =
      "Content-Type: multipart/signed; boundary=\"sig1\"; protocol=\"application/pgp-signature\"; micalg=pgp-sha256\r\n";
  const std::string pgp_signed = pgp_mime_signed(kInner, signature, signed_type);
  const Json decrypted_mime = routine("pgp_decrypt_message", trimmed_encrypted, sam);
  const Json pgp_signed_outcome = routine("pgp_verify_mime_signed", pgp_signed, sam);
  const Json cleartext_outcome = routine("pgp_verify_cleartext", clearsigned.substr(0, clearsigned.size() - 1), sam);
  const Json cleartext_no_sender = routine("pgp_verify_cleartext", clearsigned.substr(0, clearsigned.size() - 1), std::nullopt);
  ASSERT_EQ(decrypted_mime["info"]["decrypted"], true);
  ASSERT_EQ(pgp_signed_outcome["info"]["signatureStatus"], "valid");
  ASSERT_EQ(cleartext_outcome["info"]["signatureStatus"], "valid");
  ASSERT_EQ(cleartext_no_sender["info"]["signatureStatus"], "untrusted");

  const auto openpgp = [](std::string_view detail) {
    return Json{{"info",
                 {{"protocol", "openpgp"}, {"signed", false}, {"signatureStatus", "invalid"}, {"encrypted", true},
                  {"decrypted", false}, {"signerEmail", nullptr}, {"signerName", nullptr}, {"fingerprint", nullptr},
                  {"detail", detail}, {"blockRemoteImages", false}}},
                {"contentB64", nullptr}};
  };
  const Json structure = openpgp("Ungültige PGP/MIME-Struktur (EFAIL-Schutz: exakt 2 MIME-Teile erforderlich).");
  const Json malformed = openpgp("OpenPGP-Nachrichtenteil ist fehlerhaft formatiert.");
  Json inline_text = routine("pgp_decrypt_message", encrypted_text.substr(0, encrypted_text.size() - 1), sam);
  inline_text["contentB64"] = base64_encode("Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(kPlainText));
  Json inline_no_sender = routine("pgp_decrypt_message", encrypted_text.substr(0, encrypted_text.size() - 1), std::nullopt);
  inline_no_sender["contentB64"] = inline_text["contentB64"];

  const Json smime_p4 = analyze(m.enc_aes128);
  ASSERT_EQ(smime_p4["info"]["detail"],
            "Lokal mit S/MIME entschlüsselt (EFAIL-Schutz: unsignierte AES-CBC-Nachricht, externe Bilder dauerhaft "
            "gesperrt).");
  ASSERT_EQ(smime_p4["info"]["fingerprint"], m.own_fpr);
  ASSERT_EQ(smime_p4["contentB64"], base64_encode(m.first_part));
  const Json smime_v6 = analyze(m.signed_cms);
  ASSERT_EQ(smime_v6["info"]["detail"], "Gültige S/MIME-Signatur lokal verifiziert (vertrautes, gültiges Zertifikat)");

  const std::string sam_from = "From: Sam Sender <sam@example.test>\r\n";
  struct Case {
    const char* name;
    std::string raw;
    Json expected;
  };
  const Case cases[] = {
      {"PGP/MIME encrypted", pgp_mime_encrypted(encrypted_mime), decrypted_mime},
      {"PGP/MIME signed", pgp_signed, pgp_signed_outcome},
      {"S/MIME enveloped (pkcs7-mime)", m.enc_aes128, smime_p4},
      {"S/MIME enveloped (x-pkcs7-mime)",
       test::replaced_once(m.enc_aes128, "Content-Type: application/pkcs7-mime", "Content-Type: application/x-pkcs7-mime"),
       smime_p4},
      {"S/MIME multipart/signed (pkcs7-signature)", m.signed_cms, smime_v6},
      {"S/MIME multipart/signed (x-pkcs7-signature)", m.signed_smime, analyze(m.signed_cms)},
      {"inline encrypted", text_message(sam_from, "Content-Type: text/plain\r\n", encrypted_text), inline_text},
      {"cleartext signed", text_message(sam_from, "Content-Type: text/plain; charset=utf-8\r\n", clearsigned),
       cleartext_outcome},
      {"mixed case and BOUNDARY= in capitals",
       test::replaced_once(pgp_signed, signed_type,
                           "Content-Type: Multipart/Signed; BOUNDARY=\"sig1\"; protocol=\"Application/PGP-Signature\"\r\n"),
       routine("pgp_verify_mime_signed",
               test::replaced_once(pgp_signed, signed_type,
                                   "Content-Type: Multipart/Signed; BOUNDARY=\"sig1\"; protocol=\"Application/PGP-Signature\"\r\n"),
               sam)},
      {"a folded Content-Type",
       pgp_mime_encrypted(encrypted_mime,
                          "Content-Type: multipart/encrypted;\r\n\tprotocol=\"application/pgp-encrypted\"; boundary=\"enc1\"\r\n"),
       decrypted_mime},
      {"both signature types named",
       test::replaced_once(pgp_signed, "micalg=pgp-sha256", "micalg=pgp-sha256; x-also=\"application/pkcs7-signature\""),
       pgp_signed_outcome},
      {"multipart/encrypted without pgp-encrypted",
       test::replaced_once(pgp_mime_encrypted(encrypted_mime), "protocol=\"application/pgp-encrypted\"",
                           "protocol=\"application/other\""),
       nullptr},
      {"text/html with an armoured body", text_message(sam_from, "Content-Type: text/html\r\n", encrypted_text), nullptr},
      {"text before the armour", text_message(sam_from, "Content-Type: text/plain\r\n", "Hallo\r\n" + encrypted_text),
       nullptr},
      {"an armoured message without any header", encrypted_text, inline_no_sender},
      {"an empty Content-Type", text_message(sam_from, "Content-Type: \r\n", encrypted_text), inline_text},
      {"base64 on the second part",
       test::replaced_once(pgp_mime_encrypted(base64_encode(encrypted_mime)), "Content-Type: application/octet-stream",
                           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64"),
       malformed},
      {"base64 on a text body",
       text_message(sam_from, "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n",
                    base64_encode(encrypted_text)),
       nullptr},
      {"a third part",
       test::replaced_once(pgp_mime_encrypted(encrypted_mime), "\r\n--enc1--", "\r\n--enc1\r\n\r\nextra\r\n--enc1--"),
       structure},
      {"the boundary inside a part's text",
       test::replaced_once(pgp_mime_encrypted(encrypted_mime), "Version: 1", "Version: 1 --enc1 inside"), structure},
      {"text after the armour", test::replaced_once(pgp_mime_encrypted(encrypted_mime), "\r\n--enc1--", "\r\ntrailing\r\n--enc1--"),
       malformed},
      {"two From fields",
       text_message(sam_from + "From: sam@example.test\r\n", "Content-Type: text/plain\r\n", clearsigned),
       cleartext_no_sender},
      {"one From with two mailboxes",
       text_message("From: sam@example.test, Other <other@example.test>\r\n", "Content-Type: text/plain\r\n",
                    clearsigned),
       cleartext_no_sender},
      {"a mailbox inside a group", text_message("From: Team: sam@example.test;\r\n", "Content-Type: text/plain\r\n",
                                                clearsigned),
       cleartext_outcome},
      {"plain mail", text_message(sam_from, "Content-Type: text/plain\r\n", "Hallo\r\n"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyze(c.raw), c.expected);
  }
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace bv
