#include "storage/key_derivation.h"

#include <cstring>
#include <initializer_list>

#include <argon2.h>
#include <openssl/evp.h>

#include "base/error.h"
#include "base/secret.h"

namespace bv {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One SHA-256 pass over the parts, joined with nothing between them.
KeyBytes sha256_of(std::initializer_list<std::span<const std::uint8_t>> parts) {
  KeyBytes out;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const auto& part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.span().data(), &len) == 1 && len == kKeyLen;
  EVP_MD_CTX_free(ctx);
  if (!ok) fail_text("SHA-256 failed");
  return out;
}

bool in_range(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return v >= lo && v <= hi; }

}  // namespace

void check_argon2_params(const Argon2Params& params) {
  if (!in_range(params.m, kArgon2MinParams.m, kArgon2MaxParams.m) ||
      !in_range(params.t, kArgon2MinParams.t, kArgon2MaxParams.t) ||
      !in_range(params.p, kArgon2MinParams.p, kArgon2MaxParams.p)) {
    fail_text("Ungültige oder beschädigte Argon2id-Header-Parameter.");
  }
}

MasterKey derive_master_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t, kSaltLen> salt,
                            std::uint32_t m, std::uint32_t t, std::uint32_t p) {
  check_argon2_params(Argon2Params{m, t, p});
  if (password.size() > ARGON2_MAX_PWD_LENGTH) fail("Argon2id key derivation failed: {}", "password too long");
  KeyBytes out;
  argon2_context ctx{};
  ctx.out = out.span().data();
  ctx.outlen = kKeyLen;
  // Argon2 only reads these; it writes them only with flags we do not set.
  ctx.pwd = password.empty() ? nullptr : const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = kSaltLen;
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = p;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) fail("Argon2id key derivation failed: {}", argon2_error_message(rc));
  MasterKey result{new_locked_key(out), {}, m, t, p};
  std::memcpy(result.salt.data(), salt.data(), kSaltLen);
  return result;
}

KeyBytes derive_vfs_file_key(std::span<const std::uint8_t, kKeyLen> database_key,
                             std::span<const std::uint8_t, kFileIdLen> file_id) {
  return sha256_of({as_bytes(VFS_FILE_KEY_LABEL), database_key, file_id});
}

KeyBytes derive_vault_subkey(std::span<const std::uint8_t, kKeyLen> database_key) {
  return sha256_of({as_bytes(VAULT_SUBKEY_LABEL), database_key});
}

KeyBytes derive_blob_key(std::span<const std::uint8_t, kKeyLen> database_key) {
  return sha256_of({as_bytes(BLOB_SUBKEY_LABEL), database_key});
}

KeyBytes derive_legacy_vault_key(std::span<const std::uint8_t> content) {
  if (content.size() == kKeyLen) {
    KeyBytes out;
    std::memcpy(out.span().data(), content.data(), kKeyLen);
    return out;
  }
  return sha256_of({as_bytes(LEGACY_VAULT_KEY_LABEL), content});
}

}  // namespace bv
