#include "mail_crypto/openpgp_message.h"

#include <algorithm>
#include <memory>

#include <bzlib.h>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <zlib.h>

#include "base/error.h"
#include "mail_crypto/openpgp_armor.h"
#include "mail_crypto/openpgp_packets.h"
#include "mail_crypto/openssl_objects.h"

namespace bv {
namespace {

enum Tag : int {
  kPkesk = 1,
  kSignature = 2,
  kSkesk = 3,
  kOnePassSignature = 4,
  kSecretKey = 5,
  kSecretSubkey = 7,
  kCompressed = 8,
  kUnprotectedData = 9,
  kMarker = 10,
  kLiteral = 11,
  kProtectedData = 18,
  kAeadData = 20,
};

enum PublicKeyAlgorithm : int { kRsa = 1, kRsaEncrypt = 2, kElGamal = 16, kEcdh = 18 };

constexpr std::string_view kDepthText = "OpenPGP-Nachricht überschreitet maximale Komprimierungstiefe ({}).";
constexpr std::string_view kOpenFailedText = "OpenPGP-Dekomprimierung fehlgeschlagen: {}";
constexpr std::string_view kLimitText = "OpenPGP-Nachricht überschreitet das Dekomprimierungslimit (25 MiB).";
constexpr std::string_view kLayerInvalidText = "Dekomprimierte OpenPGP-Nachricht ungültig: {}";
constexpr std::string_view kNestedText =
    "Verschachtelte OpenPGP-Komprimierung innerhalb eines Signaturpakets abgelehnt.";

using Bytes = std::span<const std::uint8_t>;

// Multiprecision integers and length-prefixed fields read one after the other.
struct FieldReader {
  Bytes data;
  std::size_t at = 0;

  std::optional<Bytes> mpi() {
    if (data.size() - at < 2) return std::nullopt;
    const std::size_t bits = (std::size_t{data[at]} << 8) | data[at + 1];
    const std::size_t n = (bits + 7) / 8;
    if (data.size() - at - 2 < n) return std::nullopt;
    const Bytes out = data.subspan(at + 2, n);
    at += 2 + n;
    return out;
  }
  std::optional<Bytes> length_prefixed() {
    if (at >= data.size()) return std::nullopt;
    const std::size_t n = data[at];
    if (n == 0 || n == 0xFF || data.size() - at - 1 < n) return std::nullopt;
    const Bytes out = data.subspan(at + 1, n);
    at += 1 + n;
    return out;
  }
};

Bn public_bn(Bytes bytes) { return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

LockedBuffer locked_copy(Bytes bytes) {
  LockedBuffer out(bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.bytes().begin());
  return out;
}

// Key bytes and block size of a symmetric algorithm; 0 for one we do not read.
std::size_t symmetric_key_size(int algorithm) {
  switch (algorithm) {
    case 2: return 24;   // TripleDES
    case 3: return 16;   // CAST5
    case 4: return 16;   // Blowfish
    case 7: return 16;   // AES-128
    case 8: return 24;   // AES-192
    case 9: return 32;   // AES-256
    case 11: return 16;  // Camellia-128
    case 12: return 24;  // Camellia-192
    case 13: return 32;  // Camellia-256
    default: return 0;
  }
}

const char* cfb_cipher_name(int algorithm) {
  switch (algorithm) {
    case 2: return "DES-EDE3-CFB";
    case 3: return "CAST5-CFB";
    case 4: return "BF-CFB";
    case 7: return "AES-128-CFB";
    case 8: return "AES-192-CFB";
    case 9: return "AES-256-CFB";
    case 11: return "CAMELLIA-128-CFB";
    case 12: return "CAMELLIA-192-CFB";
    case 13: return "CAMELLIA-256-CFB";
    default: return nullptr;
  }
}

// symmetric algorithm, key, two-byte checksum: the decoded session-key field.
std::optional<PgpSessionKey> session_key_from(Bytes m) {
  if (m.size() < 3) return std::nullopt;
  const int algorithm = m[0];
  const std::size_t size = symmetric_key_size(algorithm);
  if (size == 0 || m.size() != size + 3) return std::nullopt;
  const Bytes key = m.subspan(1, size);
  unsigned sum = 0;
  for (const std::uint8_t b : key) sum += b;
  if ((sum & 0xFFFF) != ((unsigned{m[size + 1]} << 8) | m[size + 2])) return std::nullopt;
  return PgpSessionKey{algorithm, locked_copy(key)};
}

// EME-PKCS1-v1_5 decoding of a padded block (as ElGamal gives it).
std::optional<LockedBuffer> pkcs1_unpad(Bytes block) {
  if (block.size() < 11 || block[0] != 0 || block[1] != 2) return std::nullopt;
  std::size_t at = 2;
  while (at < block.size() && block[at] != 0) ++at;
  if (at == block.size() || at < 10) return std::nullopt;
  return locked_copy(block.subspan(at + 1));
}

std::optional<LockedBuffer> rsa_decrypt(FieldReader pub, FieldReader secret, FieldReader fields) {
  const auto n = pub.mpi();
  const auto e = pub.mpi();
  const auto d = secret.mpi();
  const auto c = fields.mpi();
  if (!n || !e || !d || !c || c->size() > n->size()) return std::nullopt;
  const Bn bn_n = public_bn(*n), bn_e = public_bn(*e), bn_d = secret_bn(*d);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bn_d || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get())) {
    return std::nullopt;
  }
  const Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx make(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) <= 0 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    return std::nullopt;
  }
  const Pkey key(raw);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, c->data(), c->size()) <= 0) {
    return std::nullopt;
  }
  LockedBuffer out(size);
  if (EVP_PKEY_decrypt(ctx.get(), out.bytes().data(), &size, c->data(), c->size()) <= 0) return std::nullopt;
  LockedBuffer exact = locked_copy(out.bytes().first(size));
  return exact;
}

std::optional<LockedBuffer> elgamal_decrypt(FieldReader pub, FieldReader secret, FieldReader fields) {
  const auto p = pub.mpi();
  const auto x = secret.mpi();
  const auto c1 = fields.mpi();
  const auto c2 = fields.mpi();
  if (!p || !x || !c1 || !c2 || p->empty()) return std::nullopt;
  const BnCtx ctx(BN_CTX_secure_new());
  const Bn bn_p = public_bn(*p), bn_c1 = public_bn(*c1), bn_c2 = public_bn(*c2), bn_x = secret_bn(*x);
  const Bn shared(BN_secure_new()), message(BN_secure_new());
  if (!ctx || !bn_p || !bn_c1 || !bn_c2 || !bn_x || !shared || !message) return std::nullopt;
  BN_set_flags(shared.get(), BN_FLG_CONSTTIME);
  if (BN_is_zero(bn_c1.get()) || BN_cmp(bn_c1.get(), bn_p.get()) >= 0 || BN_cmp(bn_c2.get(), bn_p.get()) >= 0 ||
      !BN_mod_exp(shared.get(), bn_c1.get(), bn_x.get(), bn_p.get(), ctx.get())) {
    return std::nullopt;
  }
  const Bn inverse(BN_secure_new());
  if (!inverse || !BN_mod_inverse(inverse.get(), shared.get(), bn_p.get(), ctx.get()) ||
      !BN_mod_mul(message.get(), bn_c2.get(), inverse.get(), bn_p.get(), ctx.get())) {
    return std::nullopt;
  }
  LockedBuffer block(p->size());
  if (BN_bn2binpad(message.get(), block.bytes().data(), static_cast<int>(block.size())) < 0) return std::nullopt;
  return pkcs1_unpad(block.bytes());
}

struct EcdhCurve {
  std::string_view oid;
  const char* group;  // null for Curve25519
};

constexpr std::uint8_t kOidCurve25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};
constexpr std::uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};

bool same_bytes(Bytes a, std::span<const std::uint8_t> b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

Pkey nist_key(const char* group, Bytes point, const BIGNUM* secret) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      (secret && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, secret))) {
    return nullptr;
  }
  const Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx make(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) <= 0 ||
      EVP_PKEY_fromdata(make.get(), &raw, secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return Pkey(raw);
}

// The shared secret of RFC 6637: the X25519 output, or the x coordinate on a NIST curve.
std::optional<LockedBuffer> ecdh_shared_secret(Bytes oid, Bytes own_point, Bytes scalar, Bytes ephemeral) {
  Pkey own, peer;
  if (same_bytes(oid, kOidCurve25519)) {
    // The secret is stored as a big-endian number; X25519 takes its bytes the other way round.
    if (scalar.size() > 32 || ephemeral.size() != 33 || ephemeral[0] != 0x40) return std::nullopt;
    LockedBuffer native(32);
    std::copy(scalar.rbegin(), scalar.rend(), native.bytes().begin());
    own.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, native.bytes().data(), 32));
    peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ephemeral.data() + 1, 32));
  } else {
    const char* group = same_bytes(oid, kOidP256)   ? "P-256"
                        : same_bytes(oid, kOidP384) ? "P-384"
                        : same_bytes(oid, kOidP521) ? "P-521"
                                                    : nullptr;
    if (!group) return std::nullopt;
    const Bn secret = secret_bn(scalar);
    if (!secret) return std::nullopt;
    own = nist_key(group, own_point, secret.get());
    peer = nist_key(group, ephemeral, nullptr);
  }
  if (!own || !peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0) {
    return std::nullopt;
  }
  LockedBuffer out(size);
  if (EVP_PKEY_derive(ctx.get(), out.bytes().data(), &size) <= 0 || size != out.size()) return std::nullopt;
  return out;
}

const char* kdf_digest_name(int id) {
  switch (id) {
    case 8: return "SHA256";
    case 9: return "SHA384";
    case 10: return "SHA512";
    case 11: return "SHA224";
    default: return nullptr;
  }
}

const char* key_wrap_name(int id) {
  switch (id) {
    case 7: return "AES-128-WRAP";
    case 8: return "AES-192-WRAP";
    case 9: return "AES-256-WRAP";
    default: return nullptr;
  }
}

std::optional<LockedBuffer> ecdh_decrypt(FieldReader pub, FieldReader secret, FieldReader fields, Bytes fingerprint) {
  const auto oid = pub.length_prefixed();
  const auto own_point = pub.mpi();
  const auto kdf = pub.length_prefixed();
  const auto scalar = secret.mpi();
  const auto ephemeral = fields.mpi();
  if (!oid || !own_point || !kdf || !scalar || !ephemeral || kdf->size() != 3 || (*kdf)[0] != 1) return std::nullopt;
  if (fields.at >= fields.data.size()) return std::nullopt;
  const std::size_t wrapped_size = fields.data[fields.at];
  const Bytes wrapped = fields.data.subspan(fields.at + 1);
  if (wrapped.size() != wrapped_size || wrapped_size < 16 || wrapped_size % 8 != 0) return std::nullopt;
  const int hash_id = (*kdf)[1];
  const int wrap_id = (*kdf)[2];
  const char* digest_name = kdf_digest_name(hash_id);
  const char* wrap_name = key_wrap_name(wrap_id);
  if (!digest_name || !wrap_name) return std::nullopt;

  const auto shared = ecdh_shared_secret(*oid, *own_point, *scalar, *ephemeral);
  if (!shared) return std::nullopt;
  // KDF of RFC 6637, section 7: one hash over a counter, the shared secret and the parameters.
  std::vector<std::uint8_t> param;
  param.push_back(static_cast<std::uint8_t>(oid->size()));
  param.insert(param.end(), oid->begin(), oid->end());
  param.insert(param.end(), {static_cast<std::uint8_t>(kEcdh), 3, 1, static_cast<std::uint8_t>(hash_id),
                             static_cast<std::uint8_t>(wrap_id)});
  constexpr std::string_view kSender = "Anonymous Sender    ";
  param.insert(param.end(), kSender.begin(), kSender.end());
  param.insert(param.end(), fingerprint.begin(), fingerprint.end());
  EVP_MD* md = EVP_MD_fetch(nullptr, digest_name, nullptr);
  EVP_MD_CTX* md_ctx = EVP_MD_CTX_new();
  LockedBuffer digest(EVP_MAX_MD_SIZE);
  unsigned digest_size = 0;
  constexpr std::uint8_t kCounter[] = {0, 0, 0, 1};
  const bool hashed = md && md_ctx && EVP_DigestInit_ex(md_ctx, md, nullptr) > 0 &&
                      EVP_DigestUpdate(md_ctx, kCounter, sizeof kCounter) > 0 &&
                      EVP_DigestUpdate(md_ctx, shared->bytes().data(), shared->size()) > 0 &&
                      EVP_DigestUpdate(md_ctx, param.data(), param.size()) > 0 &&
                      EVP_DigestFinal_ex(md_ctx, digest.bytes().data(), &digest_size) > 0;
  EVP_MD_CTX_free(md_ctx);
  EVP_MD_free(md);
  const std::size_t kek_size = symmetric_key_size(wrap_id);
  if (!hashed || digest_size < kek_size) return std::nullopt;

  const Cipher wrap(EVP_CIPHER_fetch(nullptr, wrap_name, nullptr));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  LockedBuffer unwrapped(wrapped.size());
  int written = 0;
  int final_written = 0;
  if (!wrap || !ctx || EVP_DecryptInit_ex2(ctx.get(), wrap.get(), digest.bytes().data(), nullptr, nullptr) <= 0 ||
      EVP_DecryptUpdate(ctx.get(), unwrapped.bytes().data(), &written, wrapped.data(), static_cast<int>(wrapped.size())) <=
          0 ||
      EVP_DecryptFinal_ex(ctx.get(), unwrapped.bytes().data() + written, &final_written) <= 0) {
    return std::nullopt;
  }
  // The unwrapped field carries PKCS#5 padding to a multiple of eight bytes.
  const std::size_t size = static_cast<std::size_t>(written + final_written);
  if (size == 0) return std::nullopt;
  const std::size_t pad = unwrapped.bytes()[size - 1];
  if (pad == 0 || pad > 8 || pad > size) return std::nullopt;
  for (std::size_t i = size - pad; i < size; ++i) {
    if (unwrapped.bytes()[i] != pad) return std::nullopt;
  }
  return locked_copy(unwrapped.bytes().first(size - pad));
}

// One decrypting secret key or subkey of a transferable secret key.
struct SecretKeyPart {
  PgpKeyIdBytes key_id{};
  std::array<std::uint8_t, 20> fingerprint{};
  int algorithm = 0;
  Bytes public_fields;
  Bytes secret_fields;  // the secret MPIs, without the checksum
};

// An unprotected version 4 key packet's parts; none for a protected or unreadable one.
std::optional<SecretKeyPart> secret_key_part(Bytes body) {
  std::size_t public_size = 0;
  try {
    public_size = public_key_fields_length(body);
  } catch (const Error&) {
    return std::nullopt;
  }
  SecretKeyPart part;
  part.algorithm = body[5];
  if (part.algorithm != kRsa && part.algorithm != kRsaEncrypt && part.algorithm != kElGamal &&
      part.algorithm != kEcdh) {
    return std::nullopt;
  }
  // A protected secret (S2K usage other than 0) cannot be read without its passphrase.
  if (body.size() - public_size < 3 || body[public_size] != 0) return std::nullopt;
  part.public_fields = body.subspan(6, public_size - 6);
  part.secret_fields = body.subspan(public_size + 1, body.size() - public_size - 3);
  unsigned sum = 0;
  for (const std::uint8_t b : part.secret_fields) sum += b;
  if ((sum & 0xFFFF) != ((unsigned{body[body.size() - 2]} << 8) | body[body.size() - 1])) return std::nullopt;
  const std::uint8_t prefix[3] = {0x99, static_cast<std::uint8_t>(public_size >> 8),
                                  static_cast<std::uint8_t>(public_size)};
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  const bool hashed = sha && EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) > 0 &&
                      EVP_DigestUpdate(sha, prefix, sizeof prefix) > 0 &&
                      EVP_DigestUpdate(sha, body.data(), public_size) > 0 &&
                      EVP_DigestFinal_ex(sha, part.fingerprint.data(), nullptr) > 0;
  EVP_MD_CTX_free(sha);
  if (!hashed) return std::nullopt;
  std::copy(part.fingerprint.end() - 8, part.fingerprint.end(), part.key_id.begin());
  return part;
}

std::optional<LockedBuffer> decrypt_session_field(const SecretKeyPart& part, const PgpRecipient& recipient) {
  const FieldReader pub{part.public_fields};
  const FieldReader secret{part.secret_fields};
  const FieldReader fields{recipient.fields};
  switch (part.algorithm) {
    case kRsa:
    case kRsaEncrypt: return rsa_decrypt(pub, secret, fields);
    case kElGamal: return elgamal_decrypt(pub, secret, fields);
    case kEcdh: return ecdh_decrypt(pub, secret, fields, part.fingerprint);
    default: return std::nullopt;
  }
}

std::optional<std::string> read_literal(Bytes body) {
  if (body.size() < 2) return std::nullopt;
  const std::size_t name_size = body[1];
  if (body.size() - 2 < name_size + 4) return std::nullopt;
  const Bytes data = body.subspan(2 + name_size + 4);
  return std::string(data.begin(), data.end());
}

struct Layer {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> failure;
};

constexpr std::size_t kInflateChunk = 64 * 1024;
constexpr std::size_t kReadCap = kMaxDecompressedLayer + 1;

struct StreamStep {
  std::size_t left = 0;  // room the step did not fill
  bool done = false;
  std::optional<std::string> failure;
};

// Runs a decompression `step` over growing room until it ends or fails, never past
// kReadCap bytes, so a small message cannot expand without bound. A layer that
// outgrows its first megabyte gets the whole cap at once: the system backs only the
// pages written, and the buffer moves no more, so a large layer is never held twice.
template <typename Step>
Layer read_bounded(Step&& step) {
  constexpr std::size_t kFirstReserve = 1 << 20;
  Layer out;
  out.bytes.reserve(kFirstReserve);
  while (out.bytes.size() < kReadCap) {
    const std::size_t room = std::min(kInflateChunk, kReadCap - out.bytes.size());
    if (out.bytes.size() + room > out.bytes.capacity()) out.bytes.reserve(kReadCap);
    const std::size_t before = out.bytes.size();
    out.bytes.resize(before + room);
    StreamStep r = step(out.bytes.data() + before, room);
    out.bytes.resize(before + room - r.left);
    if (r.failure) {
      out.failure = std::move(r.failure);
      break;
    }
    if (r.done) break;
  }
  return out;
}

constexpr std::string_view kCutOffText = "unexpected end of compressed data";

Layer inflate_layer(Bytes data, int window_bits) {
  z_stream z{};
  if (const int r = inflateInit2(&z, window_bits); r != Z_OK) {
    return Layer{{}, fmt::format(fmt::runtime(kOpenFailedText), z.msg ? z.msg : zError(r))};
  }
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  Layer out = read_bounded([&](std::uint8_t* room, std::size_t size) {
    z.next_out = room;
    z.avail_out = static_cast<uInt>(size);
    const int r = inflate(&z, Z_NO_FLUSH);
    StreamStep step{z.avail_out, r == Z_STREAM_END, std::nullopt};
    if (r == Z_BUF_ERROR && z.avail_in == 0) {
      step.failure = std::string(kCutOffText);
    } else if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) {
      step.failure = z.msg ? std::string(z.msg) : std::string(zError(r));
    }
    return step;
  });
  inflateEnd(&z);
  return out;
}

std::string bzip2_error_text(int r) {
  switch (r) {
    case BZ_DATA_ERROR: return "bzip2 data integrity error";
    case BZ_DATA_ERROR_MAGIC: return "not bzip2 data";
    case BZ_MEM_ERROR: return "out of memory";
    default: return fmt::format("bzip2 error {}", r);
  }
}

Layer bunzip_layer(Bytes data) {
  bz_stream bz{};
  if (const int r = BZ2_bzDecompressInit(&bz, 0, 0); r != BZ_OK) {
    return Layer{{}, fmt::format(fmt::runtime(kOpenFailedText), bzip2_error_text(r))};
  }
  bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  bz.avail_in = static_cast<unsigned>(data.size());
  Layer out = read_bounded([&](std::uint8_t* room, std::size_t size) {
    bz.next_out = reinterpret_cast<char*>(room);
    bz.avail_out = static_cast<unsigned>(size);
    const int r = BZ2_bzDecompress(&bz);
    StreamStep step{bz.avail_out, r == BZ_STREAM_END, std::nullopt};
    if (r != BZ_OK && r != BZ_STREAM_END) {
      step.failure = bzip2_error_text(r);
    } else if (r == BZ_OK && bz.avail_in == 0 && bz.avail_out != 0) {
      step.failure = std::string(kCutOffText);
    }
    return step;
  });
  BZ2_bzDecompressEnd(&bz);
  return out;
}

// One compressed packet's body unpacked, at most kReadCap bytes of it.
Layer decompress_layer(Bytes body) {
  if (body.empty()) {
    return Layer{{}, fmt::format(fmt::runtime(kOpenFailedText), "compressed packet without an algorithm")};
  }
  const Bytes data = body.subspan(1);
  Layer out;
  switch (body[0]) {
    case 0:
      out.bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), kReadCap)));
      break;
    case 1: out = inflate_layer(data, -15); break;
    case 2: out = inflate_layer(data, 15); break;
    case 3: out = bunzip_layer(data); break;
    default:
      return Layer{{}, fmt::format(fmt::runtime(kOpenFailedText), fmt::format("unknown compression algorithm {}", body[0]))};
  }
  if (!out.failure && out.bytes.size() > kMaxDecompressedLayer) out.failure = std::string(kLimitText);
  return out;
}

std::optional<std::size_t> subpacket_length(Bytes area, std::size_t& at) {
  if (at >= area.size()) return std::nullopt;
  const std::uint8_t o1 = area[at++];
  if (o1 < 192) return o1;
  if (o1 < 255) {
    if (at >= area.size()) return std::nullopt;
    return ((std::size_t{o1} - 192) << 8) + area[at++] + 192;
  }
  if (area.size() - at < 4) return std::nullopt;
  std::size_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | area[at++];
  return v;
}

bool read_issuer_subpackets(Bytes area, PgpSignatureIssuers& out) {
  std::size_t at = 0;
  while (at < area.size()) {
    const auto length = subpacket_length(area, at);
    if (!length || *length == 0 || area.size() - at < *length) return false;
    const int type = area[at] & 0x7F;
    const Bytes data = area.subspan(at + 1, *length - 1);
    if (type == 16 && data.size() == 8) {
      PgpKeyIdBytes id{};
      std::copy(data.begin(), data.end(), id.begin());
      out.key_ids.push_back(id);
    } else if (type == 33 && data.size() >= 2) {
      out.fingerprints.emplace_back(data.begin(), data.end());
    }
    at += *length;
  }
  return true;
}

std::string_view without_trailing_blanks(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return without_trailing_blanks(text);
}

bool hash_known(std::string_view name) {
  const std::string text(name);
  bool supported = false;
  return rnp_supports_feature(RNP_FEATURE_HASH_ALG, text.c_str(), &supported) == RNP_SUCCESS && supported;
}

}  // namespace

bool is_message_armor_kind(std::string_view kind) {
  return kind == kArmorMessage || kind == kArmorFile || kind.starts_with("PGP MESSAGE, PART ");
}

std::vector<PgpPacket> read_message_packets(std::span<const std::uint8_t> data) {
  if (data.empty()) fail("no OpenPGP packets");
  std::vector<PgpPacket> out;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t start = at;
    const PacketHeader h = read_packet_header(data, at);
    if (h.tag == 0) fail("reserved packet tag 0 at byte {}", start);
    PgpPacket p;
    p.tag = h.tag;
    switch (h.length_kind) {
      case PacketLengthKind::fixed:
        if (data.size() - h.body < h.length) fail("packet at byte {} runs past the end of the data", start);
        p.body = data.subspan(h.body, h.length);
        at = h.body + h.length;
        break;
      case PacketLengthKind::indeterminate:
        p.body = data.subspan(h.body);
        at = data.size();
        break;
      case PacketLengthKind::partial: {
        std::size_t pos = h.body;
        NewFormatLength chunk{h.length, true};
        for (;;) {
          if (data.size() - pos < chunk.length) fail("packet at byte {} runs past the end of the data", start);
          p.joined.insert(p.joined.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                          data.begin() + static_cast<std::ptrdiff_t>(pos + chunk.length));
          pos += chunk.length;
          if (!chunk.partial) break;
          chunk = read_new_format_length(data, pos);
        }
        p.body = p.joined;
        at = pos;
        break;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool is_wildcard_key_id(const PgpKeyIdBytes& key_id) {
  return std::all_of(key_id.begin(), key_id.end(), [](std::uint8_t b) { return b == 0; });
}

PgpEncryptedMessage read_encrypted_message(const std::vector<PgpPacket>& packets) {
  PgpEncryptedMessage out;
  std::size_t i = 0;
  for (; i < packets.size(); ++i) {
    const PgpPacket& p = packets[i];
    if (p.tag == kPkesk) {
      // Only version 3 names a key id; another version cannot be opened here.
      if (p.body.size() >= 10 && p.body[0] == 3) {
        PgpRecipient r;
        std::copy(p.body.begin() + 1, p.body.begin() + 9, r.key_id.begin());
        r.algorithm = p.body[9];
        r.fields = p.body.subspan(10);
        out.recipients.push_back(r);
      }
    } else if (p.tag != kSkesk && p.tag != kMarker) {
      break;
    }
  }
  if (i == packets.size()) return out;
  const PgpPacket& data = packets[i];
  if (data.tag == kUnprotectedData) {
    out.shape = PgpEncryptedShape::unprotected;
  } else if (data.tag == kProtectedData || data.tag == kAeadData) {
    out.shape = PgpEncryptedShape::encrypted;
    if (data.tag == kProtectedData && !data.body.empty() && data.body[0] == 1) out.protected_data = data.body.subspan(1);
  }
  return out;
}

std::optional<PgpSessionKey> open_session_key(std::span<const PgpRecipient> recipients,
                                              std::span<const std::uint8_t> secret_packets) {
  std::optional<PgpSessionKey> found;
  std::size_t at = 0;
  while (at < secret_packets.size()) {
    PacketHeader h;
    try {
      h = read_packet_header(secret_packets, at);
    } catch (const Error&) {
      break;
    }
    // Only whole bodies: joining chunks would copy secret bytes out of the locked pages.
    if (h.length_kind != PacketLengthKind::fixed || secret_packets.size() - h.body < h.length) break;
    at = h.body + h.length;
    if (h.tag != kSecretKey && h.tag != kSecretSubkey) continue;
    const auto part = secret_key_part(secret_packets.subspan(h.body, h.length));
    if (!part) continue;
    for (const PgpRecipient& r : recipients) {
      const auto is_rsa = [](int algorithm) { return algorithm == kRsa || algorithm == kRsaEncrypt; };
      if (r.algorithm != part->algorithm && !(is_rsa(r.algorithm) && is_rsa(part->algorithm))) continue;
      if (!is_wildcard_key_id(r.key_id) && r.key_id != part->key_id) continue;
      const auto field = decrypt_session_field(*part, r);
      if (!field) continue;
      auto key = session_key_from(field->bytes());
      if (!key) continue;
      if (!found) {
        found = std::move(key);
      } else if (found->algorithm != key->algorithm || found->key.size() != key->key.size() ||
                 CRYPTO_memcmp(found->key.bytes().data(), key->key.bytes().data(), key->key.size()) != 0) {
        return std::nullopt;  // packets that open with one key must agree
      }
    }
  }
  return found;
}

std::optional<std::vector<std::uint8_t>> decrypt_protected_data(const PgpSessionKey& session_key,
                                                                std::span<const std::uint8_t> ciphertext) {
  const char* name = cfb_cipher_name(session_key.algorithm);
  if (!name || session_key.key.size() != symmetric_key_size(session_key.algorithm)) return std::nullopt;
  const Cipher cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  if (!cipher) return std::nullopt;
  const std::size_t block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher.get())) == 1
                                ? static_cast<std::size_t>(EVP_CIPHER_get_iv_length(cipher.get()))
                                : static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher.get()));
  constexpr std::size_t kMdcSize = 22;  // 0xD3 0x14 and the SHA-1 value
  if (ciphertext.size() < block + 2 + kMdcSize) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const std::array<std::uint8_t, 16> zero_iv{};
  std::vector<std::uint8_t> plain(ciphertext.size());
  int written = 0;
  int final_written = 0;
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher.get(), session_key.key.bytes().data(), zero_iv.data(), nullptr) <= 0 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) <=
          0 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_written) <= 0 ||
      static_cast<std::size_t>(written + final_written) != plain.size()) {
    return std::nullopt;
  }
  if (plain[block - 2] != plain[block] || plain[block - 1] != plain[block + 1]) return std::nullopt;
  const std::size_t hashed = plain.size() - 20;
  if (plain[hashed - 2] != 0xD3 || plain[hashed - 1] != 0x14) return std::nullopt;
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> mdc{};
  if (EVP_Digest(plain.data(), hashed, mdc.data(), nullptr, EVP_sha1(), nullptr) <= 0) return std::nullopt;
  if (CRYPTO_memcmp(mdc.data(), plain.data() + hashed, mdc.size()) != 0) return std::nullopt;
  plain.resize(hashed - 2);
  plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(block + 2));
  return plain;
}

PgpSignatureIssuers read_signature_issuers(std::span<const std::uint8_t> body) {
  PgpSignatureIssuers out;
  if (body.size() < 4 || body[0] < 4) return out;
  // Version 6 writes four-byte area lengths; versions 4 and 5 two.
  const std::size_t length_bytes = body[0] >= 6 ? 4 : 2;
  std::size_t at = 4;
  for (int area = 0; area < 2; ++area) {
    if (body.size() - at < length_bytes) return {};
    std::size_t size = 0;
    for (std::size_t i = 0; i < length_bytes; ++i) size = (size << 8) | body[at++];
    if (body.size() - at < size) return {};
    if (!read_issuer_subpackets(body.subspan(at, size), out)) return {};
    at += size;
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> with_issuer_added(std::span<const std::uint8_t> packets,
                                                           const PgpKeyIdBytes& key_id) {
  std::vector<PgpPacket> read;
  try {
    read = read_message_packets(packets);
  } catch (const Error&) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  const auto put_packet = [&](int tag, std::initializer_list<Bytes> parts) {
    std::size_t size = 0;
    for (const Bytes part : parts) size += part.size();
    if (size > 0xFFFFFFFFu) return false;
    out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
    out.push_back(0xFF);
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    for (const Bytes part : parts) out.insert(out.end(), part.begin(), part.end());
    return true;
  };
  for (const PgpPacket& p : read) {
    const Bytes body = p.body;
    const auto named = [&] {
      const PgpSignatureIssuers issuers = read_signature_issuers(body);
      return !issuers.key_ids.empty() || !issuers.fingerprints.empty();
    };
    if (p.tag != kSignature || body.size() < 6 || (body[0] != 4 && body[0] != 5) || named()) {
      if (!put_packet(p.tag, {body})) return std::nullopt;
      continue;
    }
    const std::size_t hashed_end = 6 + ((std::size_t{body[4]} << 8) | body[5]);
    if (body.size() < hashed_end + 2) return std::nullopt;
    const std::size_t unhashed = (std::size_t{body[hashed_end]} << 8) | body[hashed_end + 1];
    const std::size_t unhashed_end = hashed_end + 2 + unhashed;
    if (body.size() < unhashed_end || unhashed + 10 > 0xFFFF) return std::nullopt;
    const std::uint8_t subpacket[10] = {9, 16, key_id[0], key_id[1], key_id[2], key_id[3],
                                        key_id[4], key_id[5], key_id[6], key_id[7]};
    const std::uint8_t length[2] = {static_cast<std::uint8_t>((unhashed + 10) >> 8),
                                    static_cast<std::uint8_t>(unhashed + 10)};
    if (!put_packet(kSignature, {body.first(hashed_end), length, body.subspan(hashed_end + 2, unhashed), subpacket,
                                 body.subspan(unhashed_end)})) {
      return std::nullopt;
    }
  }
  return out;
}

PgpUnpackedMessage unpack_decrypted_message(std::vector<std::uint8_t> plaintext) {
  PgpUnpackedMessage out;
  std::vector<std::uint8_t> layer = std::move(plaintext);
  std::vector<PgpPacket> packets;
  try {
    packets = read_message_packets(layer);
  } catch (const Error&) {
    return out;  // no message inside: the content stays empty
  }
  for (int layers = 0; packets.size() == 1 && packets[0].tag == kCompressed; ++layers) {
    if (layers == kMaxCompressionLayers) {
      out.failure = fmt::format(fmt::runtime(kDepthText), kMaxCompressionLayers);
      return out;
    }
    Layer next = decompress_layer(packets[0].body);
    if (next.failure) {
      out.failure = std::move(next.failure);
      return out;
    }
    packets.clear();
    layer = std::move(next.bytes);
    try {
      packets = read_message_packets(layer);
    } catch (const Error& e) {
      out.failure = fmt::format(fmt::runtime(kLayerInvalidText), e.message());
      return out;
    }
  }

  // A signed message: one-pass signatures and signatures before the message, and
  // signatures after it.
  std::size_t first = 0;
  std::size_t last = packets.size();
  std::vector<PgpSignatureIssuers> leading, trailing;
  while (first < last && (packets[first].tag == kOnePassSignature || packets[first].tag == kSignature ||
                          packets[first].tag == kMarker)) {
    if (packets[first].tag == kSignature) leading.push_back(read_signature_issuers(packets[first].body));
    ++first;
  }
  while (last > first && packets[last - 1].tag == kSignature) {
    trailing.insert(trailing.begin(), read_signature_issuers(packets[last - 1].body));
    --last;
  }
  out.is_signed = !leading.empty() || !trailing.empty();
  if (out.is_signed && last - first == 1 && packets[first].tag == kCompressed) {
    out.failure = std::string(kNestedText);
    out.is_signed = false;
    return out;
  }
  if (last - first == 1 && packets[first].tag == kLiteral) out.literal = read_literal(packets[first].body);
  if (out.is_signed) {
    out.signatures = std::move(leading);
    out.signatures.insert(out.signatures.end(), trailing.begin(), trailing.end());
    packets.clear();
    out.signed_message = std::move(layer);
  }
  return out;
}

std::optional<PgpCleartext> read_cleartext_message(std::string_view text) {
  struct Line {
    std::string_view text;  // without line end and trailing blanks
    std::size_t start = 0;
    std::size_t next = 0;
  };
  const auto line_at = [&](std::size_t pos) {
    const std::size_t end = text.find('\n', pos);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    return Line{without_trailing_blanks(text.substr(pos, stop - pos)), pos,
                end == std::string_view::npos ? text.size() : end + 1};
  };
  Line line = line_at(0);
  if (line.text != "-----BEGIN PGP SIGNED MESSAGE-----") return std::nullopt;
  std::size_t pos = line.next;
  for (;;) {
    if (pos >= text.size()) return std::nullopt;
    line = line_at(pos);
    pos = line.next;
    if (line.text.empty()) break;
    const std::size_t colon = line.text.find(':');
    if (colon == std::string_view::npos || line.text.substr(0, colon) != "Hash") return std::nullopt;
    std::string_view names = line.text.substr(colon + 1);
    for (;;) {
      const std::size_t comma = names.find(',');
      const std::string_view name = trim_blanks(names.substr(0, comma));
      if (name.empty() || !hash_known(name)) return std::nullopt;
      if (comma == std::string_view::npos) break;
      names.remove_prefix(comma + 1);
    }
  }
  const std::size_t block_start = pos;
  std::size_t signature_start = std::string_view::npos;
  while (pos < text.size()) {
    line = line_at(pos);
    if (line.text == "-----BEGIN PGP SIGNATURE-----") {
      signature_start = line.start;
      break;
    }
    pos = line.next;
  }
  if (signature_start == std::string_view::npos) return std::nullopt;
  PgpCleartext out;
  out.before_signature = text.substr(0, signature_start);
  std::string_view block = text.substr(block_start, signature_start - block_start);
  // The line break before the signature block belongs to the framework, not the text.
  if (block.ends_with("\r\n")) {
    block.remove_suffix(2);
  } else if (block.ends_with('\n')) {
    block.remove_suffix(1);
  }
  out.text_block = block;

  const std::string_view end_line = "-----END PGP SIGNATURE-----";
  std::size_t after = std::string_view::npos;
  for (pos = signature_start; pos < text.size();) {
    line = line_at(pos);
    if (line.text == end_line) {
      after = line.next;
      break;
    }
    pos = line.next;
  }
  if (after == std::string_view::npos) return std::nullopt;
  if (text.substr(after).find_first_not_of("\r\n") != std::string_view::npos) return std::nullopt;
  try {
    const Dearmored armored = dearmor(text.substr(signature_start));
    if (armored.kind != kArmorSignature) return std::nullopt;
    out.signature_packets.assign(armored.data.bytes().begin(), armored.data.bytes().end());
    for (const PgpPacket& p : read_message_packets(out.signature_packets)) {
      if (p.tag != kSignature) return std::nullopt;
      out.signatures.push_back(read_signature_issuers(p.body));
    }
  } catch (const Error&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace bv
