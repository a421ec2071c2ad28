#include "mail_crypto/outgoing_crypto.h"

#include <cctype>
#include <optional>

#include "base/base64.h"
#include "base/error.h"
#include "base/utf8.h"
#include "mail_crypto/key_store.h"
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

// The vault entry of an own S/MIME key, looked at where it lies: the two members are
// views into the entry's text, so no JSON value or string ever holds the key's
// Base64. A member that is missing or not a string is empty, and both are when the
// text is no object. Throws Error for text that is no JSON.
struct SmimeVaultMembers {
  std::string_view key_der_b64;
  std::string_view cert_der_b64;
};

class FlatJsonScan {
 public:
  explicit FlatJsonScan(std::string_view text) : text_(text) {}

  SmimeVaultMembers members() {
    SmimeVaultMembers out;
    skip_space();
    if (peek() != '{') {
      skip_value();
      finish();
      return out;
    }
    ++at_;
    skip_space();
    if (peek() == '}') {
      ++at_;
      finish();
      return out;
    }
    for (;;) {
      skip_space();
      const auto name = string_value();
      skip_space();
      expect(':');
      skip_space();
      std::optional<std::string_view> value;
      if (peek() == '"') {
        value = string_value();
      } else {
        skip_value();
      }
      // Escapes never occur in Base64; a member that carries one is no Base64 text.
      const bool plain = value && value->find('\\') == std::string_view::npos;
      if (name && *name == "keyDerB64") out.key_der_b64 = plain ? *value : std::string_view("\\");
      if (name && *name == "certDerB64") out.cert_der_b64 = plain ? *value : std::string_view("\\");
      skip_space();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      expect('}');
      break;
    }
    finish();
    return out;
  }

 private:
  [[noreturn]] void bad(std::string_view what) const { fail("{} at position {}", what, at_); }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) bad(fmt::format("expected '{}'", c));
    ++at_;
  }
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  void finish() {
    skip_space();
    if (at_ != text_.size()) bad("trailing characters");
  }
  // The raw text between the quotes (escapes left as they are).
  std::optional<std::string_view> string_value() {
    expect('"');
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (static_cast<unsigned char>(text_[at_]) < 0x20) bad("control character in string");
      at_ += text_[at_] == '\\' ? 2 : 1;
    }
    if (at_ >= text_.size()) bad("EOF while parsing a string");
    const std::string_view out = text_.substr(start, at_ - start);
    ++at_;
    return out;
  }
  void skip_value(int depth = 0) {
    if (depth > 64) bad("recursion limit exceeded");
    skip_space();
    const char c = peek();
    if (c == '"') {
      string_value();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++at_;
      skip_space();
      if (peek() == close) {
        ++at_;
        return;
      }
      for (;;) {
        if (c == '{') {
          skip_space();
          string_value();
          skip_space();
          expect(':');
        }
        skip_value(depth + 1);
        skip_space();
        if (peek() == ',') {
          ++at_;
          continue;
        }
        expect(close);
        return;
      }
    } else {
      const std::size_t start = at_;
      while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-' ||
                                    text_[at_] == '+' || text_[at_] == '.')) {
        ++at_;
      }
      const std::string_view word = text_.substr(start, at_ - start);
      const bool number = !word.empty() && (word[0] == '-' || std::isdigit(static_cast<unsigned char>(word[0])));
      if (!(word == "true" || word == "false" || word == "null" || number)) bad("expected value");
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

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
  const SmimeVaultMembers members = FlatJsonScan(secret->view()).members();
  const LockedBuffer key = decode_locked_base64(members.key_der_b64, "keyDerB64");
  const LockedBuffer cert = decode_locked_base64(members.cert_der_b64, "certDerB64");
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
