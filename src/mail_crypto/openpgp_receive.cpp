#include "mail_crypto/openpgp_receive.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/openpgp_acceptance.h"
#include "mail_crypto/openpgp_armor.h"
#include "mail_crypto/openpgp_rnp.h"
#include "storage/vault.h"

namespace bv {
namespace {

std::atomic<detail::OpenPgpReceiveProbe> g_probe{nullptr};

void notify(detail::OpenPgpReceiveEvent event) {
  if (const auto probe = g_probe.load()) probe(event);
}

using Bytes = std::span<const std::uint8_t>;

Bytes bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// The texts of one routine's judging (step 2) and of its two failed searches.
struct OutcomeTexts {
  std::string_view revoked, expired, sender, valid, named_failed, unknown;
};

constexpr OutcomeTexts kDecryptTexts{
    "OpenPGP entschlüsselt, aber Signaturschlüssel wurde widerrufen!",
    "OpenPGP entschlüsselt, aber Signaturschlüssel ist abgelaufen.",
    "OpenPGP entschlüsselt, aber Signatur-Absender ({}) stimmt nicht mit From-Header überein.",
    "Lokal mit OpenPGP entschlüsselt und Signatur verifiziert",
    "WARNUNG: OpenPGP-Signatur ist ungültig oder manipuliert!",
    "Lokal mit OpenPGP (MDC-geschützt) entschlüsselt",
};
constexpr OutcomeTexts kMimeTexts{
    "OpenPGP-Signatur kryptografisch gültig, aber Schlüssel wurde widerrufen!",
    "OpenPGP-Signatur kryptografisch gültig, aber Schlüssel abgelaufen.",
    "OpenPGP-Signatur kryptografisch gültig, aber Absender stimmt nicht mit From-Header überein.",
    "Gültige OpenPGP-Signatur lokal verifiziert",
    "WARNUNG: OpenPGP-Signatur ist ungültig (Nachricht wurde verändert!).",
    "OpenPGP-signiert (öffentlicher Schlüssel des Absenders noch nicht im Schlüsselbund).",
};
constexpr OutcomeTexts kCleartextTexts{
    "Inline-OpenPGP-Signatur gültig, aber Schlüssel wurde widerrufen!",
    "Inline-OpenPGP-Signatur gültig, aber Schlüssel abgelaufen.",
    "Inline-OpenPGP-Signatur gültig, aber Absender stimmt nicht mit From-Header überein.",
    "Gültige Inline-OpenPGP-Signatur verifiziert",
    "WARNUNG: Inline-OpenPGP-Signatur ist ungültig (Nachricht wurde verändert!).",
    "Inline-OpenPGP-signiert (Absender-Schlüssel noch nicht im Schlüsselbund).",
};

constexpr std::string_view kNotParsedText = "OpenPGP-Nachricht konnte nicht geparst werden.";
constexpr std::string_view kNotEncryptedText = "OpenPGP-Block enthält kein verschlüsseltes Paket.";
constexpr std::string_view kNoMdcText =
    "Unsichere OpenPGP-Nachricht ohne MDC-Integritätsschutz abgelehnt (EFAIL-Schutz).";
constexpr std::string_view kNoOwnKeyText =
    "OpenPGP-verschlüsselt (passender privater Schlüssel fehlt im lokalen Tresor).";
constexpr std::string_view kV1Text =
    "Ungültige multipart/signed-Struktur (zusätzliche unsignierte Teile erkannt).";
constexpr std::string_view kV2Text = "OpenPGP-Signaturblock konnte nicht gelesen werden.";

CryptoMessageInfo openpgp_info() {
  CryptoMessageInfo info;
  info.protocol = "openpgp";
  info.signature_status = "none";
  return info;
}

std::vector<CryptoKeyRecord> openpgp_rows(DatabaseState& db) {
  try {
    return openpgp_keys(list_crypto_keys(db));
  } catch (const Error&) {
    return {};  // an unreadable list has no rows
  }
}

// Scoped library objects of one verification.
struct RnpInput {
  rnp_input_t input = nullptr;
  explicit RnpInput(Bytes bytes) {
    rnp_require(rnp_input_from_memory(&input, bytes.data(), bytes.size(), false));
  }
  RnpInput(const RnpInput&) = delete;
  RnpInput& operator=(const RnpInput&) = delete;
  ~RnpInput() { rnp_input_destroy(input); }
};
struct RnpVerify {
  rnp_op_verify_t op = nullptr;
  RnpVerify() = default;
  RnpVerify(const RnpVerify&) = delete;
  RnpVerify& operator=(const RnpVerify&) = delete;
  ~RnpVerify() { rnp_op_verify_destroy(op); }
};
struct RnpNullOutput {
  rnp_output_t output = nullptr;
  RnpNullOutput() { rnp_require(rnp_output_to_null(&output)); }
  RnpNullOutput(const RnpNullOutput&) = delete;
  RnpNullOutput& operator=(const RnpNullOutput&) = delete;
  ~RnpNullOutput() { rnp_output_destroy(output); }
};

// The library reads a good signature by a revoked key as invalid; revocation is
// judged on the whole key afterwards, so the verifying copy carries none.
void drop_revocation(rnp_ffi_t, void*, rnp_signature_handle_t signature, std::uint32_t* action) {
  char* type = nullptr;
  if (rnp_signature_get_type(signature, &type) != RNP_SUCCESS || !type) return;
  if (std::string_view(type).ends_with("revocation")) *action = RNP_KEY_SIGNATURE_REMOVE;
  rnp_buffer_destroy(type);
}

// Whether a signature verifies with `key` alone: in a library context of its own that
// holds only the key's public packets, gone before this returns. `data` is the signed
// data of a detached signature; without it `message` is a signed message or a
// cleartext-signed text.
bool key_verifies(const OpenPgpPublicKey& key, Bytes message, std::optional<Bytes> data) {
  try {
    RnpSession session;
    const RnpKey handle = session.import_public_key(key.packets);
    // Third-party signatures go too: they decide nothing here, and naming them spares
    // the library a validation of every signature first.
    rnp_require(rnp_key_remove_signatures(handle.get(), RNP_KEY_SIGNATURE_NON_SELF_SIG, drop_revocation, nullptr));
    RnpInput signature_input(message);
    RnpVerify verify;
    std::optional<RnpInput> data_input;
    std::optional<RnpNullOutput> output;
    if (data) {
      data_input.emplace(*data);
      rnp_require(rnp_op_verify_detached_create(&verify.op, session.get(), data_input->input, signature_input.input));
    } else {
      output.emplace();
      rnp_require(rnp_op_verify_create(&verify.op, session.get(), signature_input.input, output->output));
    }
    // The overall result only says whether all of them verified; each is asked alone.
    rnp_op_verify_execute(verify.op);
    std::size_t count = 0;
    rnp_require(rnp_op_verify_get_signature_count(verify.op, &count));
    for (std::size_t i = 0; i < count; ++i) {
      rnp_op_verify_signature_t signature = nullptr;
      if (rnp_op_verify_get_signature_at(verify.op, i, &signature) == RNP_SUCCESS &&
          rnp_op_verify_signature_get_status(signature) == RNP_SUCCESS) {
        return true;
      }
    }
    return false;
  } catch (const Error&) {
    return false;
  }
}

std::string key_id_hex(const PgpKeyIdBytes& id) { return format_fingerprint_hex(id); }

// The key ids of the primary key and its subkeys as bytes.
std::vector<PgpKeyIdBytes> key_ids_of(const OpenPgpPublicKey& key) {
  std::vector<PgpKeyIdBytes> out;
  const auto add = [&](const std::string& hex) {
    PgpKeyIdBytes id{};
    if (hex.size() != 2 * id.size()) return;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, id[i], 16).ec != std::errc()) return;
    }
    out.push_back(id);
  };
  add(key.primary.key_id);
  for (const OpenPgpKeyId& s : key.subkeys) add(s.key_id);
  return out;
}

bool key_has_id(const OpenPgpPublicKey& key, std::string_view id_hex) {
  if (key.primary.key_id == id_hex) return true;
  return std::any_of(key.subkeys.begin(), key.subkeys.end(), [&](const OpenPgpKeyId& s) { return s.key_id == id_hex; });
}

// A candidate's verification when no signature names an issuer: once with each of
// the key's ids (primary, then subkeys) put into the signatures, through `rebuild`
// (the signed bytes with an id added, or none).
template <typename Rebuild, typename Verify>
bool verifies_with_own_ids(const OpenPgpPublicKey& key, Rebuild&& rebuild, Verify&& verify) {
  for (const PgpKeyIdBytes& id : key_ids_of(key)) {
    const auto rebuilt = rebuild(id);
    if (rebuilt && verify(*rebuilt)) return true;
  }
  return false;
}

struct Signer {
  CryptoKeyRecord row;
  PgpKeyHandle key;
};

struct SignerSearch {
  std::optional<Signer> signer;
  bool named_key_failed = false;
};

// Step 1: the first OpenPGP row, in list order, whose key verifies; a row is tried
// when a signature names its key, or every row when no signature names any.
template <typename Verify>
SignerSearch find_signer(DatabaseState& db, std::span<const PgpSignatureIssuers> signatures, Verify&& verify) {
  SignerSearch out;
  const bool any_issuer = std::any_of(signatures.begin(), signatures.end(), signature_has_issuer);
  for (CryptoKeyRecord& row : openpgp_rows(db)) {
    PgpKeyHandle key = lookup_openpgp_public_key(row);
    if (!key) continue;
    const bool named = std::any_of(signatures.begin(), signatures.end(),
                                   [&](const PgpSignatureIssuers& s) { return signature_matches_key(s, *key); });
    if (any_issuer && !named) continue;
    if (verify(*key)) {
      out.signer = Signer{std::move(row), std::move(key)};
      return out;
    }
    if (named) out.named_key_failed = true;
  }
  return out;
}

// Step 2, and the two outcomes of a search that found no key. Revocation and expiry
// come from one import of the key; a check that cannot be made counts against it.
void judge(CryptoMessageInfo& info, const SignerSearch& search, std::optional<std::string_view> sender,
           const OutcomeTexts& texts) {
  info.signed_ = true;
  if (!search.signer) {
    info.signature_status = search.named_key_failed ? "invalid" : "unknown_key";
    info.detail = std::string(search.named_key_failed ? texts.named_failed : texts.unknown);
    return;
  }
  const Signer& signer = *search.signer;
  KeyStanding standing{.revoked = true, .expired = false};
  try {
    standing = key_standing(*signer.key);
  } catch (const Error&) {
  }
  info.signer_email = signer.row.email;
  info.signer_name = signer.row.display_name;
  info.fingerprint = signer.row.fingerprint;
  info.signature_status = "untrusted";
  if (standing.revoked) {
    info.detail = std::string(texts.revoked);
  } else if (standing.expired) {
    info.detail = std::string(texts.expired);
  } else if (signer_matches_from(sender, signer.row.email, *signer.key) != true) {
    info.detail = fmt::format(fmt::runtime(texts.sender), signer.row.email);
  } else {
    info.signature_status = "valid";
    info.detail = std::string(texts.valid);
  }
}

CryptoAnalysis decrypt_failure(std::string_view status, std::string detail, bool block_remote_images = false) {
  CryptoAnalysis out;
  out.info = openpgp_info();
  out.info.encrypted = true;
  out.info.signature_status = std::string(status);
  out.info.detail = std::move(detail);
  out.info.block_remote_images = block_remote_images;
  return out;
}

LockedBuffer locked_text(std::string_view text) {
  LockedBuffer out(text.size());
  std::copy(text.begin(), text.end(), out.chars().begin());
  return out;
}

// Step 5 for one own row: its vault entry read as an armoured secret key, the session
// key opened with it and the protected data decrypted. Any failure passes the row over.
std::optional<std::vector<std::uint8_t>> decrypt_with_row(const CryptoKeyRecord& row, VaultStore& vault,
                                                          const PgpEncryptedMessage& message) {
  notify(detail::OpenPgpReceiveEvent::own_key_vault_read);
  std::optional<LockedBuffer> armored;
  try {
    const auto secret = read_vault_secret(vault, "crypto_key:" + row.id);
    if (!secret) return std::nullopt;
    armored = locked_text(secret->view());
  } catch (const Error&) {
    return std::nullopt;  // a locked vault among them
  }
  try {
    const Dearmored block = dearmor(armored->text());
    armored.reset();
    if (block.kind != kArmorPrivateKey && block.kind != kArmorFile) return std::nullopt;
    const auto session_key = open_session_key(message.recipients, block.data.bytes());
    if (!session_key) return std::nullopt;
    return decrypt_protected_data(*session_key, *message.protected_data);
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool names_own_key(const OpenPgpPublicKey& key, const std::vector<PgpRecipient>& recipients) {
  return std::any_of(recipients.begin(), recipients.end(),
                     [&](const PgpRecipient& r) { return key_has_id(key, key_id_hex(r.key_id)); });
}

bool is_pgp_mime_signed(std::string_view entity) {
  const auto type = content_type_of(split_header_body(entity).headers);
  if (!type) return false;
  const std::string lower = ascii_lowercase(*type);
  return lower.starts_with("multipart/signed") && lower.find("application/pgp-signature") != std::string::npos;
}

}  // namespace

namespace detail {
void set_openpgp_receive_probe(OpenPgpReceiveProbe probe) noexcept { g_probe.store(probe); }
}  // namespace detail

PgpKeyHandle lookup_openpgp_public_key(const CryptoKeyRecord& record) {
  return cached_key_lookup(lock_pgp_key_cache, record, [](std::string_view material) {
    notify(detail::OpenPgpReceiveEvent::public_key_parse);
    return parse_openpgp_public_key(material);
  });
}

bool signature_has_issuer(const PgpSignatureIssuers& signature) {
  return !signature.key_ids.empty() || !signature.fingerprints.empty();
}

bool signature_matches_key(const PgpSignatureIssuers& signature, const OpenPgpPublicKey& key) {
  for (const PgpKeyIdBytes& id : signature.key_ids) {
    if (key_has_id(key, key_id_hex(id))) return true;
  }
  const auto fingerprint_of = [&](const std::string& hex) {
    return std::any_of(signature.fingerprints.begin(), signature.fingerprints.end(), [&](const auto& issuer) {
      // A version 4 fingerprint has 20 bytes; later versions 32.
      const std::size_t size = issuer.size() - 1;
      if ((issuer[0] == 4) != (size == 20) || (issuer[0] > 4 && size != 32)) return false;
      return format_fingerprint_hex(std::span(issuer).subspan(1)) == hex;
    });
  };
  if (fingerprint_of(key.primary.fingerprint)) return true;
  return std::any_of(key.subkeys.begin(), key.subkeys.end(),
                     [&](const OpenPgpKeyId& s) { return fingerprint_of(s.fingerprint); });
}

std::optional<bool> signer_matches_from(std::optional<std::string_view> sender, std::string_view email,
                                        const OpenPgpPublicKey& key) {
  if (!sender) return std::nullopt;
  if (sender->size() == email.size() && ascii_iequals(*sender, email)) return true;
  return user_id_matches_email(key.user_ids, *sender);
}

CryptoAnalysis decrypt_openpgp_message(std::string_view armored, std::optional<std::string_view> sender,
                                       DatabaseState& db, VaultStore& vault) {
  std::optional<Dearmored> block;
  std::vector<PgpPacket> packets;
  try {
    block = dearmor(armored);
    if (!is_message_armor_kind(block->kind)) return decrypt_failure("invalid", std::string(kNotParsedText));
    packets = read_message_packets(block->data.bytes());
  } catch (const Error&) {
    return decrypt_failure("invalid", std::string(kNotParsedText));
  }
  const PgpEncryptedMessage message = read_encrypted_message(packets);
  if (message.shape == PgpEncryptedShape::not_encrypted) {
    return decrypt_failure("invalid", std::string(kNotEncryptedText));
  }
  if (message.shape == PgpEncryptedShape::unprotected) return decrypt_failure("invalid", std::string(kNoMdcText));

  const bool recipients_named =
      !message.recipients.empty() &&
      std::none_of(message.recipients.begin(), message.recipients.end(),
                   [](const PgpRecipient& r) { return is_wildcard_key_id(r.key_id); });
  std::optional<std::vector<std::uint8_t>> plaintext;
  if (message.protected_data) {
    for (const CryptoKeyRecord& row : openpgp_rows(db)) {
      if (!row.is_own) continue;
      if (recipients_named) {
        const PgpKeyHandle key = lookup_openpgp_public_key(row);
        if (key && !names_own_key(*key, message.recipients)) continue;
      }
      plaintext = decrypt_with_row(row, vault, message);
      if (plaintext) break;
    }
  }
  if (!plaintext) return decrypt_failure("none", std::string(kNoOwnKeyText));

  PgpUnpackedMessage unpacked = unpack_decrypted_message(std::move(*plaintext));
  if (unpacked.failure) return decrypt_failure("invalid", std::move(*unpacked.failure), true);

  CryptoAnalysis out;
  out.info = openpgp_info();
  out.info.encrypted = true;
  if (unpacked.literal && !unpacked.literal->empty()) out.content = std::move(unpacked.literal);
  if (unpacked.is_signed) {
    const Bytes signed_message = unpacked.signed_message;
    const bool named = std::any_of(unpacked.signatures.begin(), unpacked.signatures.end(), signature_has_issuer);
    const SignerSearch search = find_signer(db, unpacked.signatures, [&](const OpenPgpPublicKey& key) {
      const auto verify = [&](Bytes message) { return key_verifies(key, message, std::nullopt); };
      if (named) return verify(signed_message);
      return verifies_with_own_ids(
          key, [&](const PgpKeyIdBytes& id) { return with_issuer_added(signed_message, id); }, verify);
    });
    judge(out.info, search, sender, kDecryptTexts);
  } else {
    out.info.detail = std::string(kDecryptTexts.unknown);
    if (out.content && is_pgp_mime_signed(*out.content)) {
      CryptoAnalysis inner = verify_pgp_mime_signed(*out.content, sender, db);
      out.info.signed_ = inner.info.signed_;
      out.info.signature_status = inner.info.signature_status;
      out.info.signer_email = inner.info.signer_email;
      out.info.signer_name = inner.info.signer_name;
      out.info.fingerprint = inner.info.fingerprint;
      out.info.detail = inner.info.detail;
      if (inner.content) out.content = std::move(inner.content);
    }
  }
  out.info.decrypted = out.content.has_value();
  return out;
}

CryptoAnalysis verify_pgp_mime_signed(std::string_view entity, std::optional<std::string_view> sender,
                                      DatabaseState& db) {
  CryptoAnalysis out;
  out.info = openpgp_info();
  out.info.signed_ = true;
  out.info.signature_status = "invalid";
  const auto parts = split_multipart_parts(entity);
  if (!parts) {
    out.info.detail = std::string(kV1Text);
    return out;
  }
  const std::string_view signed_data = parts->first;
  out.content = std::string(signed_data);

  std::vector<std::uint8_t> signature;
  std::vector<PgpSignatureIssuers> issuers;
  try {
    const std::string text = utf8_lossy(split_header_body(parts->second).body);
    const Dearmored block = dearmor(trim_unicode_whitespace(text));
    if (block.kind != kArmorSignature) fail("not a signature block");
    signature.assign(block.data.bytes().begin(), block.data.bytes().end());
    const auto packets = read_message_packets(signature);
    if (packets.size() != 1 || packets[0].tag != 2) fail("not one signature");
    issuers.push_back(read_signature_issuers(packets[0].body));
  } catch (const Error&) {
    out.info.detail = std::string(kV2Text);
    return out;
  }

  // The CR LF copy only for a part that has a bare LF, once per call.
  const bool bare_lf = has_bare_lf(signed_data);
  std::optional<std::string> crlf_copy;
  const auto verifies = [&](const OpenPgpPublicKey& key, Bytes packet) {
    if (key_verifies(key, packet, bytes_of(signed_data))) return true;
    if (!bare_lf) return false;
    if (!crlf_copy) crlf_copy = to_crlf_line_endings(signed_data);
    return key_verifies(key, packet, bytes_of(*crlf_copy));
  };
  const bool named = signature_has_issuer(issuers[0]);
  const SignerSearch search = find_signer(db, issuers, [&](const OpenPgpPublicKey& key) {
    if (named) return verifies(key, signature);
    return verifies_with_own_ids(
        key, [&](const PgpKeyIdBytes& id) { return with_issuer_added(signature, id); },
        [&](Bytes packet) { return verifies(key, packet); });
  });
  judge(out.info, search, sender, kMimeTexts);
  return out;
}

std::optional<CryptoAnalysis> verify_cleartext_signed(std::string_view armored, std::optional<std::string_view> sender,
                                                      DatabaseState& db) {
  const auto cleartext = read_cleartext_message(armored);
  if (!cleartext) return std::nullopt;
  CryptoAnalysis out;
  out.info = openpgp_info();
  out.content = std::string(kPlainTextEntityHeader) + std::string(cleartext->text_block);
  const bool named = std::any_of(cleartext->signatures.begin(), cleartext->signatures.end(), signature_has_issuer);
  const SignerSearch search = find_signer(db, cleartext->signatures, [&](const OpenPgpPublicKey& key) {
    const auto verify = [&](Bytes text) { return key_verifies(key, text, std::nullopt); };
    if (named) return verify(bytes_of(armored));
    return verifies_with_own_ids(
        key,
        [&](const PgpKeyIdBytes& id) -> std::optional<std::string> {
          const auto packets = with_issuer_added(cleartext->signature_packets, id);
          if (!packets) return std::nullopt;
          return std::string(cleartext->before_signature) + armor(kArmorSignature, *packets);
        },
        [&](const std::string& text) { return verify(bytes_of(text)); });
  });
  judge(out.info, search, sender, kCleartextTexts);
  return out;
}

}  // namespace bv
