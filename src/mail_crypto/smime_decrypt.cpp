#include "mail_crypto/smime_decrypt.h"

#include <atomic>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/base64.h"
#include "base/error.h"
#include "base/text.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/key_store.h"
#include "mail_crypto/locked_json.h"
#include "mail_crypto/rsa_private_key.h"
#include "mail_crypto/smime_verify.h"
#include "storage/locked_buffer.h"
#include "storage/vault.h"

namespace bv {
namespace {

constexpr std::string_view kP1 = "S/MIME-Verschachtelungstiefe überschreitet das Sicherheitslimit ({}).";
constexpr std::string_view kP3 = "S/MIME-verschlüsselt (passender privater Schlüssel fehlt im lokalen Tresor).";
constexpr std::string_view kP4 =
    "Lokal mit S/MIME entschlüsselt (EFAIL-Schutz: unsignierte AES-CBC-Nachricht, externe Bilder dauerhaft gesperrt).";

constexpr std::string_view kIdSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kIdEnvelopedData = "1.2.840.113549.1.7.3";
constexpr std::string_view kAes128Cbc = "2.16.840.1.101.3.4.1.2";
constexpr std::string_view kAes256Cbc = "2.16.840.1.101.3.4.1.42";
constexpr std::size_t kAesBlock = 16;

std::atomic<detail::SmimeDecryptProbe> g_probe{nullptr};

void notify(detail::SmimeDecryptEvent event) {
  if (const auto probe = g_probe.load(std::memory_order_relaxed)) probe(event);
}

CryptoMessageInfo encrypted_outcome(std::string_view status, std::string detail) {
  CryptoMessageInfo info;
  info.protocol = "smime";
  info.signature_status = std::string(status);
  info.encrypted = true;
  info.detail = std::move(detail);
  return info;
}

std::string lower_content_type(std::string_view entity) {
  return ascii_lowercase(content_type_of(split_header_body(entity).headers).value_or(""));
}

bool names_smime_signature(std::string_view type) {
  return type.find("application/pkcs7-signature") != std::string_view::npos ||
         type.find("application/x-pkcs7-signature") != std::string_view::npos;
}

bool is_pkcs7_mime(std::string_view type) {
  return type.starts_with("application/pkcs7-mime") || type.starts_with("application/x-pkcs7-mime");
}

// MGF1 with SHA-256 (RFC 8017 B.2.1), XORed into `target`.
bool mask_with_mgf1(std::span<const std::uint8_t> seed, std::span<std::uint8_t> target) {
  constexpr std::size_t kHash = 32;
  std::uint8_t block[kHash];
  bool ok = true;
  for (std::uint32_t counter = 0; ok && static_cast<std::size_t>(counter) * kHash < target.size(); ++counter) {
    const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                               static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    MdCtx md(EVP_MD_CTX_new());
    unsigned int length = 0;
    ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(md.get(), seed.data(), seed.size()) == 1 && EVP_DigestUpdate(md.get(), c, 4) == 1 &&
         EVP_DigestFinal_ex(md.get(), block, &length) == 1 && length == kHash;
    const std::size_t at = static_cast<std::size_t>(counter) * kHash;
    for (std::size_t i = 0; ok && i < kHash && at + i < target.size(); ++i) target[at + i] ^= block[i];
  }
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

// EME-OAEP decoding with SHA-256 and an empty label (RFC 8017 7.1.2) of the whole block
// `em` in place; the message's offset, or nothing.
std::optional<std::size_t> oaep_message_offset(std::span<std::uint8_t> em) {
  constexpr std::size_t kHash = 32;
  static constexpr std::uint8_t kEmptyLabelHash[kHash] = {
      0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
      0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  if (em.size() < 2 * kHash + 2) return std::nullopt;
  const auto seed = em.subspan(1, kHash);
  const auto db = em.subspan(1 + kHash);
  if (!mask_with_mgf1(db, seed) || !mask_with_mgf1(seed, db)) return std::nullopt;
  // Every check runs whole, so a wrong block takes the same path as a right one.
  unsigned bad = em[0];
  for (std::size_t i = 0; i < kHash; ++i) bad |= db[i] ^ kEmptyLabelHash[i];
  std::size_t separator = 0;
  unsigned seen = 0;
  for (std::size_t i = kHash; i < db.size(); ++i) {
    const unsigned is_one = db[i] == 0x01 ? 1u : 0u;
    const unsigned is_zero = db[i] == 0x00 ? 1u : 0u;
    if (!seen && is_one) separator = i;
    if (!seen && !is_one && !is_zero) bad |= 1;
    seen |= is_one;
  }
  if (bad != 0 || !seen) return std::nullopt;
  return 1 + kHash + separator + 1;
}

// EME-PKCS1-v1_5 decoding (RFC 8017 7.2.2): 00 02, at least eight non-zero bytes, 00.
std::optional<std::size_t> pkcs1_message_offset(std::span<const std::uint8_t> em) {
  if (em.size() < 11 || em[0] != 0x00 || em[1] != 0x02) return std::nullopt;
  for (std::size_t i = 2; i < em.size(); ++i) {
    if (em[i] == 0x00) return i >= 10 ? std::optional<std::size_t>(i + 1) : std::nullopt;
  }
  return std::nullopt;
}

// RSAES-OAEP (SHA-256, MGF1-SHA-256, no label) of the encrypted key, else
// RSAES-PKCS1-v1_5; the key in locked pages, cut to its length. The toolkit only
// exponentiates (no padding): its own unpadding keeps the padded block in buffers it
// frees without wiping, so the block and the key stay in locked pages here.
std::optional<LockedBuffer> unwrap_content_key(EVP_PKEY* key, DerBytes encrypted_key) {
  const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  notify(detail::SmimeDecryptEvent::rsa_decryption);
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  LockedBuffer block(size);
  std::size_t length = size;
  const bool raw = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1 &&
                   EVP_PKEY_decrypt(ctx.get(), block.bytes().data(), &length, encrypted_key.data(),
                                    encrypted_key.size()) == 1 &&
                   length == size;
  ERR_clear_error();
  if (!raw) return std::nullopt;
  // The PKCS#1 v1.5 reading needs the block as it came; OAEP unmasks a copy.
  LockedBuffer unmasked(size);
  std::copy_n(block.bytes().begin(), size, unmasked.bytes().begin());
  std::optional<std::size_t> at = oaep_message_offset(unmasked.bytes());
  const LockedBuffer* source = &unmasked;
  if (!at) {
    notify(detail::SmimeDecryptEvent::rsa_decryption);
    at = pkcs1_message_offset(block.bytes());
    source = &block;
  }
  if (!at) return std::nullopt;
  LockedBuffer exact(size - *at);
  std::copy(source->bytes().begin() + static_cast<std::ptrdiff_t>(*at), source->bytes().end(), exact.bytes().begin());
  return exact;
}

std::optional<std::string> aes_cbc_decrypt(const EVP_CIPHER* cipher, const LockedBuffer& key, DerBytes iv,
                                           DerBytes ciphertext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(ciphertext.size() + kAesBlock, '\0');
  int written = 0;
  int last = 0;
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.bytes().data(), iv.data()) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), at, &written, ciphertext.data(), static_cast<int>(ciphertext.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), at + written, &last) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// The own key's private part from its vault entry: the text into locked pages, its
// "keyDerB64" decoded into others, read as PKCS#8 or PKCS#1. Every buffer is wiped
// when it goes, whatever comes of it.
Pkey own_private_key(VaultStore& vault, const CryptoKeyRecord& row) {
  notify(detail::SmimeDecryptEvent::own_key_vault_read);
  std::optional<LockedBuffer> text;
  try {
    const auto secret = read_vault_secret(vault, "crypto_key:" + row.id);
    if (!secret) return nullptr;
    text.emplace(secret->view().size());
    std::copy(secret->view().begin(), secret->view().end(), text->chars().begin());
  } catch (const Error&) {
    return nullptr;  // a locked vault among them
  }
  const auto base64 = locked_json_text_member(text->text(), "keyDerB64");
  text.reset();
  if (!base64) return nullptr;
  const auto size = base64_decoded_size(base64->text());
  if (!size) return nullptr;
  LockedBuffer der(*size);
  const auto decoded = base64_decode_into(base64->text(), der.bytes());
  if (!decoded) return nullptr;
  const RsaKeyRead read = read_rsa_key_fields(der.bytes().first(*decoded));
  return read.fields ? rsa_private_key(*read.fields) : nullptr;
}

std::optional<CryptoAnalysis> open_enveloped(const CmsEnvelopedData& enveloped, std::optional<std::string_view> sender,
                                             DatabaseState& db, VaultStore& vault, int depth) {
  std::vector<CryptoKeyRecord> keys;
  try {
    keys = own_smime_keys(list_crypto_keys(db));
  } catch (const Error&) {
  }
  for (const CryptoKeyRecord& row : keys) {
    const SmimeCertificateHandle certificate = find_smime_certificate(row);
    if (certificate && std::ranges::none_of(enveloped.key_transports, [&](const CmsKeyTransport& ktri) {
          return identifier_matches_certificate(certificate.get(), ktri.recipient);
        })) {
      continue;  // addressed to another identity: no private-key operation for this one
    }
    const Pkey key = own_private_key(vault, row);
    if (!key) continue;
    auto plaintext = decrypt_smime_enveloped(enveloped, key.get(), certificate.get());
    if (!plaintext) continue;

    const std::string type = lower_content_type(*plaintext);
    std::optional<CryptoAnalysis> inner;
    if (type.starts_with("multipart/signed") && names_smime_signature(type)) {
      inner = verify_smime_multipart_signed(*plaintext, sender, db);
    } else if (is_pkcs7_mime(type)) {
      inner = process_smime_pkcs7_mime(*plaintext, sender, db, vault, depth + 1);
    }
    if (!inner) {
      CryptoMessageInfo info = encrypted_outcome("none", std::string(kP4));
      info.decrypted = true;
      info.fingerprint = row.fingerprint;
      info.block_remote_images = true;
      return CryptoAnalysis{std::move(info), std::move(*plaintext)};
    }
    inner->info.encrypted = true;
    inner->info.decrypted = inner->content.has_value();
    if (inner->info.signature_status == "invalid") inner->info.block_remote_images = true;
    return inner;
  }
  return CryptoAnalysis{encrypted_outcome("none", std::string(kP3)), std::nullopt};
}

}  // namespace

void detail::set_smime_decrypt_probe(SmimeDecryptProbe probe) noexcept { g_probe.store(probe); }

std::optional<std::string> decrypt_smime_enveloped(const CmsEnvelopedData& enveloped, EVP_PKEY* key,
                                                   X509* certificate) {
  const EVP_CIPHER* cipher = nullptr;
  std::size_t key_length = 0;
  if (oid_is(enveloped.content_algorithm, kAes256Cbc)) {
    cipher = EVP_aes_256_cbc();
    key_length = 32;
  } else if (oid_is(enveloped.content_algorithm, kAes128Cbc)) {
    cipher = EVP_aes_128_cbc();
    key_length = 16;
  } else {
    return std::nullopt;
  }
  const auto& content = enveloped.encrypted_content;
  const auto& iv = enveloped.algorithm_parameters;
  if (!content || content->empty() || content->size() % kAesBlock != 0 || !iv || iv->tag != kDerOctetString ||
      iv->content.size() != kAesBlock) {
    return std::nullopt;
  }
  for (const CmsKeyTransport& ktri : enveloped.key_transports) {
    if (certificate && !identifier_matches_certificate(certificate, ktri.recipient)) continue;
    const auto content_key = unwrap_content_key(key, ktri.encrypted_key);
    if (!content_key || content_key->size() != key_length) continue;  // the buffer wipes itself
    if (auto plaintext = aes_cbc_decrypt(cipher, *content_key, iv->content, *content)) return plaintext;
  }
  return std::nullopt;
}

std::optional<CryptoAnalysis> process_smime_pkcs7_mime(std::string_view raw, std::optional<std::string_view> sender,
                                                       DatabaseState& db, VaultStore& vault, int depth) {
  if (depth >= MAX_SMIME_NESTING_DEPTH) {
    return CryptoAnalysis{
        encrypted_outcome("invalid", fmt::format(fmt::runtime(kP1), MAX_SMIME_NESTING_DEPTH)), std::nullopt};
  }
  const auto der = decode_part_base64(raw);
  if (!der) return std::nullopt;
  const auto info = read_content_info(*der);
  if (!info) return std::nullopt;
  if (oid_is(info->content_type, kIdSignedData)) {
    const auto signed_data = read_signed_data(info->content);
    if (!signed_data) return std::nullopt;
    std::optional<std::string> content;
    if (signed_data->content && signed_data->content->tag == kDerOctetString) {
      const DerBytes octets = signed_data->content->content;
      content.emplace(reinterpret_cast<const char*>(octets.data()), octets.size());
    }
    CryptoMessageInfo result = verify_smime_signed_data(*signed_data, content, sender, db);
    return CryptoAnalysis{std::move(result), std::move(content)};
  }
  if (oid_is(info->content_type, kIdEnvelopedData)) {
    const auto enveloped = read_enveloped_data(info->content);
    if (!enveloped) return std::nullopt;
    return open_enveloped(*enveloped, sender, db, vault, depth);
  }
  return std::nullopt;
}

}  // namespace bv
