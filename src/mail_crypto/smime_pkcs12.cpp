#include "mail_crypto/smime_pkcs12.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/error.h"
#include "mail_crypto/cms_der.h"
#include "mail_crypto/openpgp_keys.h"
#include "mail_crypto/rsa_private_key.h"
#include "mail_crypto/smime_certificate.h"

namespace bv {
namespace {

// Nested safe contents deeper than this are not followed.
constexpr int kMaxBagDepth = 8;

[[noreturn]] void fail_open(std::string_view fallback) {
  throw Error(fmt::format(fmt::runtime(kPkcs12OpenFailed), openssl_error_text(fallback)));
}

// RC2-40, as older tools encrypt certificates, lives in the legacy provider. It is
// loaded into a context of this import's own, with the default provider beside it
// (a context with one provider loaded explicitly loads no other by itself), so the
// rest of the process never sees the old ciphers.
OSSL_LIB_CTX* pkcs12_context() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (made != nullptr) {
      OSSL_PROVIDER_load(made, "default");
      OSSL_PROVIDER_load(made, "legacy");  // missing: old files then fail to open, others still do
      ERR_clear_error();
    }
    return made;
  }();
  return context;
}

std::span<const std::uint8_t> octets(const ASN1_STRING* value) {
  return {ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value))};
}

std::optional<std::vector<std::uint8_t>> local_key_id(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (id == nullptr || id->type != V_ASN1_OCTET_STRING) return std::nullopt;
  const auto bytes = octets(id->value.octet_string);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

struct KeyEntry {
  std::string name;
  std::optional<std::vector<std::uint8_t>> local_key_id;
  LockedBuffer der;  // PKCS#8 PrivateKeyInfo
};

struct CertEntry {
  std::vector<std::uint8_t> der;  // exactly as the file holds it
  std::optional<std::vector<std::uint8_t>> local_key_id;
};

struct Contents {
  std::vector<KeyEntry> keys;
  std::vector<CertEntry> certs;
};

// The certificate of an X.509 certificate bag exactly as the file holds it. The
// toolkit hands out no raw value for such bags (only a decoded certificate, whose
// encoding could differ), so the bag is written out and the OCTET STRING that wraps
// the certificate read from it: SafeBag { id, [0] CertBag { id, [0] OCTET STRING } }.
std::optional<std::vector<std::uint8_t>> certificate_bytes(const PKCS12_SAFEBAG* bag) {
  unsigned char* encoded = nullptr;
  const int length = i2d_PKCS12_SAFEBAG(bag, &encoded);
  if (length <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> out;
  DerReader safe_bag{{encoded, static_cast<std::size_t>(length)}};
  if (const auto fields = safe_bag.next(kDerSequence)) {
    DerReader in_bag{*fields};
    const auto cert_bag = in_bag.next(kDerOid) ? in_bag.next(kDerExplicit0) : std::nullopt;
    DerReader wrapper{cert_bag.value_or(std::span<const std::uint8_t>())};
    const auto cert_fields = wrapper.next(kDerSequence);
    DerReader in_cert_bag{cert_fields.value_or(std::span<const std::uint8_t>())};
    const auto value = in_cert_bag.next(kDerOid) ? in_cert_bag.next(kDerExplicit0) : std::nullopt;
    DerReader octet{value.value_or(std::span<const std::uint8_t>())};
    if (const auto der = octet.next(kDerOctetString)) out.emplace(der->begin(), der->end());
  }
  OPENSSL_free(encoded);
  return out;
}

// The key's DER straight into locked pages: its length first, then the encoding.
LockedBuffer key_der(const PKCS8_PRIV_KEY_INFO* key) {
  const int length = i2d_PKCS8_PRIV_KEY_INFO(key, nullptr);
  if (length <= 0) fail_open("key encoding failed");
  LockedBuffer der(static_cast<std::size_t>(length));
  unsigned char* out = der.bytes().data();
  if (i2d_PKCS8_PRIV_KEY_INFO(key, &out) != length) fail_open("key encoding failed");
  return der;
}

std::string bag_name(PKCS12_SAFEBAG* bag, const std::optional<std::vector<std::uint8_t>>& id) {
  if (char* friendly = PKCS12_get_friendlyname(bag)) {
    std::string name(friendly);
    OPENSSL_free(friendly);
    return name;
  }
  ERR_clear_error();
  return id ? format_fingerprint_hex(*id) : std::string();
}

void collect_bags(const STACK_OF(PKCS12_SAFEBAG)* bags, std::string_view passphrase, const char* pass, Contents& out,
                  int depth) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        auto id = local_key_id(bag);
        out.keys.push_back({bag_name(bag, id), id, key_der(PKCS12_SAFEBAG_get0_p8inf(bag))});
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> key(
            PKCS12_decrypt_skey_ex(bag, pass, static_cast<int>(passphrase.size()), pkcs12_context(), nullptr),
            &PKCS8_PRIV_KEY_INFO_free);
        if (!key) fail_open("key decryption failed");
        auto id = local_key_id(bag);
        out.keys.push_back({bag_name(bag, id), id, key_der(key.get())});
        break;
      }
      case NID_certBag:
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        if (auto der = certificate_bytes(bag)) out.certs.push_back({std::move(*der), local_key_id(bag)});
        break;
      case NID_safeContentsBag:
        if (depth < kMaxBagDepth) collect_bags(PKCS12_SAFEBAG_get0_safes(bag), passphrase, pass, out, depth + 1);
        break;
      default:
        break;  // secrets and CRLs are no part of an identity
    }
  }
}

struct Pkcs12Free {
  void operator()(PKCS12* p12) const noexcept { PKCS12_free(p12); }
};
struct SafesFree {
  void operator()(STACK_OF(PKCS7) * safes) const noexcept { sk_PKCS7_pop_free(safes, PKCS7_free); }
};
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const noexcept { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};

// The MAC checked, every safe decrypted and its bags collected. An empty passphrase
// is tried as none first, then as the empty text, as files of both kinds exist.
Contents open_pkcs12(std::span<const std::uint8_t> bytes, std::string_view passphrase) {
  ERR_clear_error();
  const unsigned char* at = bytes.data();
  std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &at, static_cast<long>(bytes.size())));
  if (!p12) fail_open("not a PKCS#12 file");
  const char* pass = passphrase.data();
  const int length = static_cast<int>(passphrase.size());
  if (PKCS12_mac_present(p12.get()) == 1) {
    bool verified;
    if (passphrase.empty()) {
      verified = PKCS12_verify_mac(p12.get(), nullptr, 0) == 1;
      if (verified) {
        pass = nullptr;
      } else {
        verified = PKCS12_verify_mac(p12.get(), "", 0) == 1;
        pass = "";
      }
    } else {
      verified = PKCS12_verify_mac(p12.get(), pass, length) == 1;
    }
    if (!verified) {
      // A plain mismatch queues nothing; its reason is the toolkit's own.
      if (ERR_peek_error() == 0) ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
      fail_open("mac verify failure");
    }
  } else if (passphrase.empty()) {
    pass = nullptr;
  }

  std::unique_ptr<STACK_OF(PKCS7), SafesFree> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) fail_open("no contents");
  // Each decoded layer goes as soon as the next one is made, so a large file is held
  // about three times at most.
  p12.reset();
  Contents contents;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsFree> bags;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(safe));
        break;
      case NID_pkcs7_encrypted: {
        // The _ex form decrypts within our own context, where the old ciphers are.
        const PKCS7_ENC_CONTENT* data = safe->d.encrypted != nullptr ? safe->d.encrypted->enc_data : nullptr;
        if (data == nullptr || data->enc_data == nullptr) fail_open("encrypted contents missing");
        bags.reset(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
            PKCS12_item_decrypt_d2i_ex(data->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), pass,
                                       pass == nullptr ? 0 : length, data->enc_data, 1, pkcs12_context(), nullptr)));
        break;
      }
      default:
        continue;  // enveloped safes (public-key privacy mode) are not supported
    }
    if (!bags) fail_open("contents could not be decrypted");
    sk_PKCS7_set(safes.get(), i, nullptr);  // it answers the new value, not the old
    PKCS7_free(safe);
    collect_bags(bags.get(), passphrase, pass, contents, 0);
  }
  ERR_clear_error();
  return contents;
}

struct BignumFree {
  void operator()(BIGNUM* n) const noexcept { BN_free(n); }
};

bool equals_bignum(const EVP_PKEY* key, const char* name, std::span<const std::uint8_t> expected) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  const std::unique_ptr<BIGNUM, BignumFree> value(raw);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(value.get())));
  BN_bn2bin(value.get(), bytes.data());
  return std::ranges::equal(bytes, expected);
}

// Whether the certificate carries this RSA public key (modulus and exponent).
bool carries_public_key(X509* cert, const RsaKeyFields& key) {
  const EVP_PKEY* public_key = X509_get0_pubkey(cert);
  const bool same = public_key != nullptr && EVP_PKEY_get_base_id(public_key) == EVP_PKEY_RSA &&
                    equals_bignum(public_key, OSSL_PKEY_PARAM_RSA_N, key.modulus) &&
                    equals_bignum(public_key, OSSL_PKEY_PARAM_RSA_E, key.public_exponent);
  ERR_clear_error();
  return same;
}

UniqueX509 decode_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* at = der.data();
  UniqueX509 cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (!cert) throw Error(fmt::format(fmt::runtime(kPkcs12CertificateInvalid), openssl_error_text("no certificate")));
  if (at != der.data() + der.size()) {
    fail(fmt::runtime(kPkcs12CertificateInvalid), "trailing bytes after the certificate");
  }
  return cert;
}

// The certificate of a key entry: the one with its localKeyID, else the first; a key
// without an id takes the one that carries its own public key. Null for none.
const CertEntry* certificate_for(const KeyEntry& key, const Contents& contents) {
  if (contents.certs.empty()) return nullptr;
  if (key.local_key_id) {
    for (const auto& cert : contents.certs) {
      if (cert.local_key_id == key.local_key_id) return &cert;
    }
    return &contents.certs.front();
  }
  const RsaKeyRead rsa = read_rsa_key_fields(key.der.bytes());
  if (!rsa.fields) return nullptr;
  for (const auto& cert : contents.certs) {
    const unsigned char* at = cert.der.data();
    const UniqueX509 parsed(d2i_X509(nullptr, &at, static_cast<long>(cert.der.size())));
    ERR_clear_error();
    if (parsed && carries_public_key(parsed.get(), *rsa.fields)) return &cert;
  }
  return nullptr;
}

// {"certDerB64":"…","keyDerB64":"…","kind":"smime_pkcs8"} written into locked pages,
// the key's Base64 straight into its place.
LockedBuffer vault_text(std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key) {
  constexpr std::string_view kOpen = R"({"certDerB64":")";
  constexpr std::string_view kMiddle = R"(","keyDerB64":")";
  constexpr std::string_view kClose = R"(","kind":"smime_pkcs8"})";
  const std::string cert = base64_encode(cert_der);
  const std::size_t key_size = base64_encoded_size(key.size());
  LockedBuffer out(kOpen.size() + cert.size() + kMiddle.size() + key_size + kClose.size());
  auto at = out.chars().begin();
  for (const std::string_view part : {kOpen, std::string_view(cert), kMiddle}) at = std::copy(part.begin(), part.end(), at);
  const auto offset = static_cast<std::size_t>(at - out.chars().begin());
  base64_encode_into(key, out.chars().subspan(offset, key_size));
  std::copy(kClose.begin(), kClose.end(), out.chars().begin() + static_cast<std::ptrdiff_t>(offset + key_size));
  return out;
}

}  // namespace

Pkcs12Import import_pkcs12(std::span<const std::uint8_t> bytes, std::string_view passphrase,
                           std::optional<std::string> account_id) {
  Contents contents = open_pkcs12(bytes, passphrase);
  std::stable_sort(contents.keys.begin(), contents.keys.end(),
                   [](const KeyEntry& a, const KeyEntry& b) { return a.name < b.name; });
  for (const KeyEntry& key : contents.keys) {
    const CertEntry* cert_entry = certificate_for(key, contents);
    if (cert_entry == nullptr) continue;
    const RsaKeyRead rsa = read_rsa_key_fields(key.der.bytes());
    if (!rsa.fields) fail(fmt::runtime(kPkcs12KeyNotRsa), rsa.error);
    const UniqueX509 cert = decode_certificate(cert_entry->der);
    if (!carries_public_key(cert.get(), *rsa.fields)) continue;
    const CertificateSummary summary = summarize_certificate(cert.get(), cert_entry->der);
    return Pkcs12Import{smime_certificate_record(summary, std::move(account_id), true),
                        vault_text(cert_entry->der, key.der.bytes())};
  }
  fail_text(std::string(kPkcs12NoKeyWithCertificate));
}

}  // namespace bv
