// S/MIME application/pkcs7-mime mail opened: enveloped data decrypted with the
// user's own keys (certificates in the key store, private keys in the vault), opaque
// signed data verified, and what lies inside handed on. Key material lives only in
// locked pages and the toolkit's clear-freed objects, and is wiped on every path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "mail_crypto/cms_der.h"
#include "mail_crypto/crypto_analysis.h"

namespace bv {

struct DatabaseState;
struct VaultStore;

// pkcs7-mime entities inside one another opened at most this deep (0 is the message).
inline constexpr int MAX_SMIME_NESTING_DEPTH = 4;

// Nothing for a body that yields no ContentInfo, a ContentInfo of another kind, or
// signed or enveloped data that does not decode. Blocking.
std::optional<CryptoAnalysis> process_smime_pkcs7_mime(std::string_view raw, std::optional<std::string_view> sender,
                                                       DatabaseState& db, VaultStore& vault, int depth);

// The content of AES-128-CBC or AES-256-CBC enveloped data opened with `key` through
// the key-transport recipients (only those naming `certificate`, when one is given).
std::optional<std::string> decrypt_smime_enveloped(const CmsEnvelopedData& enveloped, EVP_PKEY* key,
                                                   X509* certificate);

namespace detail {

enum class SmimeDecryptEvent { own_key_vault_read, rsa_decryption };
// Test seam: called at each vault read of an own key and each RSA decryption. Null by
// default.
using SmimeDecryptProbe = void (*)(SmimeDecryptEvent event);
void set_smime_decrypt_probe(SmimeDecryptProbe probe) noexcept;

}  // namespace detail

}  // namespace bv
