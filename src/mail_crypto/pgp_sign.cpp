#include "mail_crypto/pgp_sign.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/openpgp_armor.h"
#include "mail_crypto/openpgp_message.h"
#include "mail_crypto/openpgp_packets.h"
#include "mail_crypto/openssl_objects.h"
#include "mail_crypto/smime_certificate.h"
#include "storage/locked_buffer.h"

namespace bv {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr int kSecretKeyTag = 5;
constexpr int kSignatureTag = 2;
constexpr std::uint8_t kRsa = 1, kEcdsa = 19, kEddsa = 22;
constexpr std::uint8_t kSha256 = 8;

constexpr std::uint8_t kOidEd25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
constexpr std::uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};

using EcdsaSig = std::unique_ptr<ECDSA_SIG, OpenSslFree<ECDSA_SIG_free>>;

[[noreturn]] void secret_invalid(std::string_view reason) { fail(fmt::runtime(kPgpSecretKeyInvalid), reason); }
[[noreturn]] void sign_failed(std::string_view reason) {
  fail(fmt::runtime(kPgpSignatureFailed), openssl_error_text(reason));
}

// MPIs read one after the other, viewing the packet.
struct MpiReader {
  Bytes data;
  std::size_t at = 0;
  Bytes mpi() {
    if (data.size() - at < 2) secret_invalid("key packet cut off");
    const std::size_t n = ((std::size_t{data[at]} << 8 | data[at + 1]) + 7) / 8;
    if (data.size() - at - 2 < n) secret_invalid("key packet cut off");
    const Bytes out = data.subspan(at + 2, n);
    at += 2 + n;
    return out;
  }
  Bytes length_prefixed() {
    if (at >= data.size() || data.size() - at - 1 < data[at]) secret_invalid("key packet cut off");
    const Bytes out = data.subspan(at + 1, data[at]);
    at += 1 + data[at];
    return out;
  }
};

void digest_of(const EVP_MD* md, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) {
  const MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) > 0;
  for (const Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) > 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) <= 0) sign_failed("hashing failed");
}

// The primary key of an unprotected version 4 secret key, viewing the locked packet.
struct SigningKey {
  std::uint8_t algorithm = 0;
  std::array<std::uint8_t, 20> fingerprint{};
  Bytes public_fields;
  Bytes secret_fields;
};

SigningKey read_signing_key(Bytes packets) {
  const PacketHeader h = read_packet_header(packets, 0);
  if (h.tag != kSecretKeyTag) secret_invalid("the first packet is no secret key");
  if (h.length_kind != PacketLengthKind::fixed || packets.size() - h.body < h.length) {
    secret_invalid("the secret key packet is cut off or split");
  }
  const Bytes body = packets.subspan(h.body, h.length);
  const std::size_t public_size = public_key_fields_length(body);
  if (body.size() - public_size < 3) secret_invalid("no secret fields");
  if (body[public_size] != 0) secret_invalid("the secret key is protected by a passphrase");
  SigningKey key;
  key.algorithm = body[5];
  key.public_fields = body.subspan(6, public_size - 6);
  key.secret_fields = body.subspan(public_size + 1, body.size() - public_size - 3);
  unsigned sum = 0;
  for (const std::uint8_t b : key.secret_fields) sum += b;
  if ((sum & 0xFFFF) != (unsigned{body[body.size() - 2]} << 8 | body[body.size() - 1])) {
    secret_invalid("the secret key's checksum does not match");
  }
  const std::uint8_t prefix[3] = {0x99, static_cast<std::uint8_t>(public_size >> 8),
                                  static_cast<std::uint8_t>(public_size)};
  digest_of(EVP_sha1(), {Bytes(prefix), body.first(public_size)}, key.fingerprint);
  return key;
}

Bn secure_bn(Bytes bytes) {
  Bn bn = secret_bn(bytes);
  if (!bn) sign_failed("no secure memory");
  return bn;
}

void append_mpi(std::vector<std::uint8_t>& out, Bytes value) {
  while (!value.empty() && value.front() == 0) value = value.subspan(1);
  std::size_t bits = value.size() * 8;
  if (!value.empty()) {
    for (std::uint8_t top = value.front(); !(top & 0x80); top <<= 1) --bits;
  }
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
  out.push_back(static_cast<std::uint8_t>(bits));
  out.insert(out.end(), value.begin(), value.end());
}

bool same(Bytes a, Bytes b) { return std::ranges::equal(a, b); }

Pkey key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  const Params params(OSSL_PARAM_BLD_to_param(bld));
  const PkeyCtx make(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) <= 0 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    sign_failed("the key's numbers were refused");
  }
  return Pkey(raw);
}

// The signature's MPIs over `digest`.
std::vector<std::uint8_t> sign_digest(const SigningKey& key, Bytes digest) {
  MpiReader pub{key.public_fields};
  MpiReader secret{key.secret_fields};
  std::vector<std::uint8_t> out;
  switch (key.algorithm) {
    case kEddsa: {
      if (!same(pub.length_prefixed(), kOidEd25519)) sign_failed("EdDSA curve not supported");
      const Bytes scalar = secret.mpi();
      if (scalar.size() > 32) secret_invalid("EdDSA secret too long");
      LockedBuffer seed(32);
      std::copy(scalar.begin(), scalar.end(), seed.bytes().end() - static_cast<std::ptrdiff_t>(scalar.size()));
      const Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes().data(), 32));
      const MdCtx ctx(EVP_MD_CTX_new());
      std::array<std::uint8_t, 64> sig{};
      std::size_t size = sig.size();
      if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) <= 0 ||
          EVP_DigestSign(ctx.get(), sig.data(), &size, digest.data(), digest.size()) <= 0 || size != 64) {
        sign_failed("Ed25519 signing failed");
      }
      append_mpi(out, Bytes(sig).first(32));
      append_mpi(out, Bytes(sig).subspan(32));
      return out;
    }
    case kRsa: {
      const Bytes n = pub.mpi(), e = pub.mpi(), d = secret.mpi();
      const Bn bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
      const Bn bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
      const Bn bn_d = secure_bn(d);
      const ParamBld bld(OSSL_PARAM_BLD_new());
      if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
          !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) ||
          !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get())) {
        sign_failed("the key's numbers were refused");
      }
      const Pkey pkey = key_from_params("RSA", bld.get());
      const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
      std::size_t size = 0;
      std::vector<std::uint8_t> sig;
      if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
          EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
          EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0 ||
          EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) <= 0 ||
          (sig.resize(size), EVP_PKEY_sign(ctx.get(), sig.data(), &size, digest.data(), digest.size()) <= 0)) {
        sign_failed("RSA signing failed");
      }
      sig.resize(size);
      append_mpi(out, sig);
      return out;
    }
    case kEcdsa: {
      const Bytes curve = pub.length_prefixed();
      const char* group = same(curve, kOidP256)   ? "P-256"
                          : same(curve, kOidP384) ? "P-384"
                          : same(curve, kOidP521) ? "P-521"
                                                  : nullptr;
      if (!group) sign_failed("ECDSA curve not supported");
      const Bytes point = pub.mpi();
      const Bn d = secure_bn(secret.mpi());
      const ParamBld bld(OSSL_PARAM_BLD_new());
      if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
          !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
          !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get())) {
        sign_failed("the key's numbers were refused");
      }
      const Pkey pkey = key_from_params("EC", bld.get());
      const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
      std::size_t size = 0;
      std::vector<std::uint8_t> der;
      if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
          EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) <= 0 ||
          (der.resize(size), EVP_PKEY_sign(ctx.get(), der.data(), &size, digest.data(), digest.size()) <= 0)) {
        sign_failed("ECDSA signing failed");
      }
      const unsigned char* at = der.data();
      const EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(size)));
      if (!sig) sign_failed("ECDSA signature unreadable");
      for (const BIGNUM* value : {ECDSA_SIG_get0_r(sig.get()), ECDSA_SIG_get0_s(sig.get())}) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(value)));
        BN_bn2bin(value, bytes.data());
        append_mpi(out, bytes);
      }
      return out;
    }
    default: sign_failed(fmt::format("public-key algorithm {} cannot sign here", key.algorithm));
  }
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A version 4 binary-document signature packet over `data` (RFC 4880, 5.2.3 and 5.2.4).
std::vector<std::uint8_t> signature_packet(const SigningKey& key, std::string_view data) {
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  std::vector<std::uint8_t> hashed = {4, 0x00, key.algorithm, kSha256};
  std::vector<std::uint8_t> subpackets = {5, 2};  // signature creation time
  append_be32(subpackets, now);
  subpackets.insert(subpackets.end(), {22, 33, 4});  // issuer fingerprint, version 4
  subpackets.insert(subpackets.end(), key.fingerprint.begin(), key.fingerprint.end());
  hashed.push_back(static_cast<std::uint8_t>(subpackets.size() >> 8));
  hashed.push_back(static_cast<std::uint8_t>(subpackets.size()));
  hashed.insert(hashed.end(), subpackets.begin(), subpackets.end());

  std::vector<std::uint8_t> trailer = {4, 0xFF};
  append_be32(trailer, static_cast<std::uint32_t>(hashed.size()));
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  digest_of(EVP_sha256(),
            {Bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), hashed, trailer}, digest);

  std::vector<std::uint8_t> body = hashed;
  body.insert(body.end(), {0, 10, 9, 16});  // unhashed: the issuer key id
  body.insert(body.end(), key.fingerprint.end() - 8, key.fingerprint.end());
  body.insert(body.end(), {digest[0], digest[1]});
  const std::vector<std::uint8_t> mpis = sign_digest(key, digest);
  body.insert(body.end(), mpis.begin(), mpis.end());

  std::vector<std::uint8_t> packet;
  append_packet_header(packet, kSignatureTag, true, body.size());
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

}  // namespace

std::string pgp_mime_sign_message(std::string_view entity, std::string_view armored_secret) {
  std::optional<Dearmored> block;
  try {
    block.emplace(dearmor(armored_secret));
  } catch (const Error& e) {
    secret_invalid(e.message());
  }
  if (block->kind != kArmorPrivateKey) secret_invalid("no private key block");
  SigningKey key;
  try {
    key = read_signing_key(block->data.bytes());
  } catch (const Error& e) {
    if (e.message().starts_with("OpenPGP")) throw;
    secret_invalid(e.message());
  }

  const std::string canonical = to_crlf_line_endings(entity);
  const std::vector<std::uint8_t> packet = signature_packet(key, canonical);
  block.reset();  // the secret's pages are wiped here
  std::string signature;
  try {
    signature = to_crlf_line_endings(trim_unicode_whitespace(armor(kArmorSignature, packet)));
  } catch (const Error& e) {
    fail(fmt::runtime(kPgpSignatureArmorFailed), e.message());
  }

  const std::string boundary = "----=_bv_pgpsig_" + new_uuid_v4_hex();
  return two_part_entity(
      "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; boundary=\"" +
          boundary + "\"",
      boundary, canonical,
      "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
      "Content-Description: OpenPGP digital signature\r\n"
      "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n",
          signature);
}

}  // namespace bv
