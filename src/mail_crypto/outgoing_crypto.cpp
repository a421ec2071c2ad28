#include "mail_crypto/outgoing_crypto.h"

#include <algorithm>
#include <optional>

#include "base/base64.h"
#include "base/error.h"
#include "base/utf8.h"
#include "mail_crypto/key_store.h"
#include "mail_crypto/locked_json.h"
#include "mail_crypto/openpgp_acceptance.h"
#include "mail_crypto/openpgp_keys.h"
#include "mail_crypto/outgoing_entity.h"
#include "mail_crypto/pgp_encrypt.h"
#include "mail_crypto/pgp_sign.h"
#include "mail_crypto/smime_encrypt.h"
#include "mail_crypto/smime_sign.h"
#include "mime/mime_builder.h"
#include "storage/locked_buffer.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/compose_request.h"
#include "store/message_ids.h"
#include "store/outbox.h"

namespace bv {
namespace {

enum class Protocol { openpgp, smime };

std::string_view protocol_name(Protocol p) { return p == Protocol::openpgp ? "openpgp" : "smime"; }

// A member of the vault text, as locked bytes: its Base64 read in place and decoded
// straight into other locked pages.
LockedBuffer decode_locked_base64(std::string_view text, std::string_view member) {
  const auto size = base64_decoded_size(text);
  LockedBuffer out(size.value_or(0));
  if (!size || !base64_decode_into(text, out.bytes())) fail("Invalid Base64 in {}", member);
  return out;
}

// Step 7: the S/MIME signed entity, the private key decoded into locked pages only.
std::string smime_sign(VaultStore& vault, const std::optional<CryptoKeyRecord>& own, const Account& account,
                       std::string_view inner) {
  if (!own) fail(fmt::runtime(kNoOwnSmimeSigningCertificate), account.email);
  const auto secret = read_vault_secret(vault, "crypto_key:" + own->id);
  if (!secret) fail_text(std::string(kSmimeSecretMissing));
  LockedBuffer text(secret->view().size());
  std::copy(secret->view().begin(), secret->view().end(), text.chars().begin());
  const auto key_b64 = locked_json_text_member(text.text(), "keyDerB64");
  const auto cert_b64 = locked_json_text_member(text.text(), "certDerB64");
  if (!key_b64 || !cert_b64) fail_text("vault entry: not one JSON value");
  const LockedBuffer key = decode_locked_base64(key_b64->text(), "keyDerB64");
  const LockedBuffer cert = decode_locked_base64(cert_b64->text(), "certDerB64");
  return smime_sign_message(inner, key.bytes(), cert.bytes());
}

std::string pgp_sign(VaultStore& vault, const std::optional<CryptoKeyRecord>& own, const Account& account,
                     std::string_view inner) {
  if (!own) fail(fmt::runtime(kNoOwnPgpSigningKey), account.email);
  const auto secret = read_vault_secret(vault, "crypto_key:" + own->id);
  if (!secret) fail_text(std::string(kPgpSecretMissing));
  return pgp_mime_sign_message(inner, secret->view());
}

// A key its owner declared lost, or one past its time, is as good as none: mail to it
// may be read by whoever holds it now. A key that does not read is judged by the
// encryption step, which names the reader's reason.
bool pgp_key_usable(const CryptoKeyRecord& row) {
  const PgpKeyHandle key = parse_openpgp_public_key(row.public_material);
  if (!key) return true;
  const KeyStanding standing = key_standing(*key);
  return !standing.revoked && !standing.expired;
}

std::string join_addresses(const std::vector<std::string>& addresses) {
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + a;
  return out;
}

std::string encrypt(DatabaseState& db, Protocol protocol, const std::optional<CryptoKeyRecord>& own,
                    const std::vector<std::string>& recipients, std::string_view entity) {
  std::vector<std::string> missing;
  std::vector<std::string> pgp_keys;
  std::vector<std::vector<std::uint8_t>> certificates;
  for (const std::string& text : recipients) {
    const std::string address = address_in_angle_brackets(text);
    const auto row = find_crypto_key(db, address, protocol_name(protocol), false);
    if (!row || (protocol == Protocol::openpgp && !pgp_key_usable(*row))) {
      missing.push_back(address);
    } else if (protocol == Protocol::openpgp) {
      pgp_keys.push_back(row->public_material);
    } else {
      certificates.push_back(recipient_certificate_der(row->public_material, address));
    }
  }
  if (!missing.empty()) {
    fail(fmt::runtime(protocol == Protocol::openpgp ? kPgpRecipientKeysMissing : kSmimeRecipientCertificatesMissing),
         join_addresses(missing));
  }
  if (protocol == Protocol::openpgp) {
    if (own && pgp_key_usable(*own)) pgp_keys.push_back(own->public_material);
    return pgp_mime_encrypt_message(entity, pgp_keys);
  }
  if (own) {
    try {
      certificates.push_back(recipient_certificate_der(own->public_material, own->email));
    } catch (const Error&) {
      // An own certificate that does not read only means no copy readable by the sender.
    }
  }
  return smime_encrypt_message(entity, certificates);
}

}  // namespace

std::string apply_outgoing_crypto(DatabaseState& db, VaultStore& vault, const Account& account,
                                  const OutboxItem& item, const std::vector<std::string>& recipients) {
  const OutgoingContent content{item.to_addrs,  item.cc_addrs,  item.bcc_addrs,        item.subject,
                                item.html_body, item.text_body, item.attachments_json, item.in_reply_to};
  std::string message =
      build_outgoing_message({account.display_name, account.email}, content, outbox_message_id(item.id)).to_bytes();
  if (!item.crypto_json) return message;
  const MailCryptoSendOptions options = parse_crypto_send_options(item.crypto_json);
  if (!options.sign && !options.encrypt) return message;

  const std::string method = utf8_to_lower_full(options.method.value_or("auto"));
  std::optional<Protocol> protocol;
  if (method == "pgp" || method == "openpgp") protocol = Protocol::openpgp;
  if (method == "smime" || method == "s/mime") protocol = Protocol::smime;
  std::optional<CryptoKeyRecord> own;
  if (!protocol) {
    if ((own = find_crypto_key(db, account.email, "openpgp", true))) {
      protocol = Protocol::openpgp;
    } else if ((own = find_crypto_key(db, account.email, "smime", true))) {
      protocol = Protocol::smime;
    } else {
      fail(fmt::runtime(kNoOwnCryptoKey), account.email);
    }
  } else {
    own = find_crypto_key(db, account.email, protocol_name(*protocol), true);
  }

  ProtectedSplit split = split_protected_entity(message);
  message = std::string();
  std::string entity = std::move(split.inner_entity);
  if (options.sign) {
    entity = *protocol == Protocol::openpgp ? pgp_sign(vault, own, account, entity)
                                            : smime_sign(vault, own, account, entity);
  }
  if (options.encrypt) entity = encrypt(db, *protocol, own, recipients, entity);
  return join_outer_headers(split.outer_headers, entity);
}

}  // namespace bv
