#include "mail_crypto/crypto_analysis.h"

#include <atomic>

#include "base/text.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/openpgp_receive.h"
#include "mail_crypto/smime_decrypt.h"
#include "mail_crypto/smime_verify.h"
#include "mime/mime_reader.h"

namespace bv {
namespace {

constexpr std::string_view kStructureText =
    "Ungültige PGP/MIME-Struktur (EFAIL-Schutz: exakt 2 MIME-Teile erforderlich).";
constexpr std::string_view kMalformedPartText = "OpenPGP-Nachrichtenteil ist fehlerhaft formatiert.";
constexpr std::string_view kArmorStart = "-----BEGIN PGP ";
constexpr std::string_view kMessageBegin = "-----BEGIN PGP MESSAGE-----";
constexpr std::string_view kMessageEnd = "-----END PGP MESSAGE-----";
constexpr std::string_view kSignedBegin = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view kSignatureEnd = "-----END PGP SIGNATURE-----";
constexpr std::size_t kShortestArmor = 27;
constexpr std::size_t kShortestSigned = 34;

std::atomic<bool> g_enabled{true};

// The one address of the single From field, trimmed and ASCII-lower-cased, when it
// holds an at sign.
std::optional<std::string> sender_address(std::string_view headers) {
  const auto values = find_header_value(headers, "from");
  if (values.size() != 1) return std::nullopt;
  const auto addresses = mailbox_addresses_of(values.front());
  if (addresses.size() != 1) return std::nullopt;
  std::string address = ascii_lowercase(trim_unicode_whitespace(addresses.front()));
  if (address.find('@') == std::string::npos) return std::nullopt;
  return address;
}

bool is_armored_message(std::string_view text) {
  return text.size() >= kShortestArmor && text.starts_with(kMessageBegin) && text.ends_with(kMessageEnd);
}

CryptoAnalysis openpgp_outcome(std::string_view detail) {
  CryptoAnalysis out;
  out.info.protocol = "openpgp";
  out.info.signature_status = "invalid";
  out.info.encrypted = true;
  out.info.detail = std::string(detail);
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

void detail::set_crypto_analysis_enabled(bool enabled) noexcept { g_enabled.store(enabled); }

std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view raw, DatabaseState& db, VaultStore& vault) {
  if (!g_enabled.load(std::memory_order_relaxed)) return std::nullopt;
  HeaderAndBody split = split_header_body(raw);
  // An armour block sent without any header of its own: its first lines (the armour
  // line, "Hash:" or "Version:") and the blank line after them are no header block,
  // and all of it is the body.
  if (trim_unicode_whitespace(raw).starts_with(kArmorStart)) split = HeaderAndBody{{}, raw};
  // Plain mail never needs the sender: it is read only when a routine is called.
  std::optional<std::optional<std::string>> sender_cache;
  auto sender = [&]() -> std::optional<std::string_view> {
    if (!sender_cache) sender_cache = sender_address(split.headers);
    if (!*sender_cache) return std::nullopt;
    return std::string_view(**sender_cache);
  };
  const std::string type = ascii_lowercase(content_type_of(split.headers).value_or(""));

  if (type.starts_with("multipart/encrypted") && contains(type, "application/pgp-encrypted")) {
    const auto parts = split_multipart_parts(raw);
    if (!parts) return openpgp_outcome(kStructureText);
    const std::string_view armored = trim_unicode_whitespace(split_header_body(parts->second).body);
    if (!is_armored_message(armored)) return openpgp_outcome(kMalformedPartText);
    return decrypt_openpgp_message(armored, sender(), db, vault);
  }
  if (type.starts_with("multipart/signed") && contains(type, "application/pgp-signature")) {
    return verify_pgp_mime_signed(raw, sender(), db);
  }
  if (type.starts_with("application/pkcs7-mime") || type.starts_with("application/x-pkcs7-mime")) {
    return process_smime_pkcs7_mime(raw, sender(), db, vault, 0);
  }
  if (type.starts_with("multipart/signed") &&
      (contains(type, "application/pkcs7-signature") || contains(type, "application/x-pkcs7-signature"))) {
    return verify_smime_multipart_signed(raw, sender(), db);
  }
  if (!type.empty() && !type.starts_with("text/plain")) return std::nullopt;

  // The body's bytes as received: a text in another charset must reach the check
  // unchanged, or a genuine signature would read as tampered.
  const std::string_view body = trim_unicode_whitespace(split.body);
  if (body.size() < kShortestArmor) return std::nullopt;
  if (body.starts_with(kMessageBegin) && body.ends_with(kMessageEnd)) {
    CryptoAnalysis out = decrypt_openpgp_message(body, sender(), db, vault);
    // Encrypted text usually has no header block; read on its own it would be no
    // message, and the armour would stay on screen.
    if (out.content && !content_type_of(split_header_body(*out.content).headers)) {
      out.content = std::string(kPlainTextEntityHeader) + *out.content;
    }
    return out;
  }
  if (body.size() >= kShortestSigned && body.starts_with(kSignedBegin) && body.ends_with(kSignatureEnd)) {
    return verify_cleartext_signed(body, sender(), db);
  }
  return std::nullopt;
}

}  // namespace bv
