#include "mail_crypto/pgp_encrypt.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "mail_crypto/crypto_mime.h"
#include "mail_crypto/openpgp_armor.h"
#include "mail_crypto/openpgp_keys.h"
#include "mail_crypto/openpgp_message.h"
#include "mail_crypto/openpgp_packets.h"
#include "mail_crypto/openpgp_rnp.h"

namespace bv {
namespace {

constexpr int kPublicSubkeyTag = 14;

// RSA, RSA encrypt-only, ECDH, ElGamal (20), Diffie-Hellman, X25519, X448. ElGamal
// encrypt-only (16) is left out.
bool is_encrypting_algorithm(int id) {
  return id == 1 || id == 2 || id == 18 || id == 20 || id == 21 || id == 25 || id == 26;
}

struct SubkeyPacket {
  std::string fingerprint;  // upper-case hexadecimal
  int algorithm = 0;
};

// The version 4 subkeys of a transferable public key, in stored order.
std::vector<SubkeyPacket> subkeys_in_order(std::span<const std::uint8_t> packets) {
  std::vector<SubkeyPacket> out;
  for (const PgpPacket& p : read_message_packets(packets)) {
    if (p.tag != kPublicSubkeyTag || p.body.size() < 6 || p.body[0] != 4) continue;
    const std::uint8_t prefix[3] = {0x99, static_cast<std::uint8_t>(p.body.size() >> 8),
                                    static_cast<std::uint8_t>(p.body.size())};
    std::array<std::uint8_t, 20> fingerprint{};
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    const bool hashed = sha && EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) > 0 &&
                        EVP_DigestUpdate(sha, prefix, sizeof prefix) > 0 &&
                        EVP_DigestUpdate(sha, p.body.data(), p.body.size()) > 0 &&
                        EVP_DigestFinal_ex(sha, fingerprint.data(), nullptr) > 0;
    EVP_MD_CTX_free(sha);
    if (hashed) out.push_back({format_fingerprint_hex(fingerprint), p.body[5]});
  }
  return out;
}

bool key_is(rnp_key_handle_t key, rnp_result_t (*test)(rnp_key_handle_t, bool*)) {
  bool result = false;
  return test(key, &result) == RNP_SUCCESS && result;
}

bool allows_encryption(rnp_key_handle_t key) {
  bool result = false;
  return rnp_key_allows_usage(key, "encrypt", &result) == RNP_SUCCESS && result;
}

// The encryption key of one certificate. A subkey's own handle makes the library use
// that subkey; the primary's handle would let it pick a subkey of its own choice, so
// the primary is handed over only when no subkey qualifies and it can encrypt itself.
RnpKey encryption_key(RnpSession& session, const RnpKey& primary, std::span<const std::uint8_t> packets,
                      int primary_algorithm) {
  for (const SubkeyPacket& sub : subkeys_in_order(packets)) {
    if (!is_encrypting_algorithm(sub.algorithm)) continue;
    rnp_key_handle_t handle = nullptr;
    if (rnp_locate_key(session.get(), "fingerprint", sub.fingerprint.c_str(), &handle) != RNP_SUCCESS || !handle) {
      continue;
    }
    RnpKey key(handle);
    if (key_is(key.get(), rnp_key_is_valid) && allows_encryption(key.get())) return key;
  }
  if (!is_encrypting_algorithm(primary_algorithm)) {
    fail(fmt::runtime(kPgpEncryptionFailed), fmt::format("key {} has no key that can encrypt", primary.key_id()));
  }
  rnp_key_handle_t handle = nullptr;
  rnp_require(rnp_locate_key(session.get(), "keyid", primary.key_id().c_str(), &handle), kPgpEncryptionFailed);
  return RnpKey(handle);
}

struct OutputFree {
  void operator()(rnp_output_st* output) const noexcept { rnp_output_destroy(output); }
};
struct InputFree {
  void operator()(rnp_input_st* input) const noexcept { rnp_input_destroy(input); }
};
struct EncryptFree {
  void operator()(rnp_op_encrypt_st* op) const noexcept { rnp_op_encrypt_destroy(op); }
};

}  // namespace

std::string pgp_mime_encrypt_message(std::string_view entity, std::span<const std::string> armored_keys) {
  RnpSession session;
  std::vector<RnpKey> recipients;
  for (const std::string& text : armored_keys) {
    std::vector<std::uint8_t> packets;
    std::optional<RnpKey> primary;
    try {
      packets = transferable_public_key(dearmor(text).data.bytes()).packets;
      primary.emplace(session.import_public_key(packets));
    } catch (const Error& e) {
      fail(fmt::runtime(kPgpRecipientKeyInvalid), e.message());
    }
    const PacketHeader h = read_packet_header(packets, 0);
    recipients.push_back(encryption_key(session, *primary, packets, packets.at(h.body + 5)));
  }

  rnp_input_t raw_input = nullptr;
  rnp_require(rnp_input_from_memory(&raw_input, reinterpret_cast<const std::uint8_t*>(entity.data()), entity.size(),
                                    false),
              kPgpEncryptionFailed);
  const std::unique_ptr<rnp_input_st, InputFree> input(raw_input);
  rnp_output_t raw_output = nullptr;
  rnp_require(rnp_output_to_memory(&raw_output, 0), kPgpEncryptionFailed);
  std::unique_ptr<rnp_output_st, OutputFree> output(raw_output);
  rnp_op_encrypt_t raw_op = nullptr;
  rnp_require(rnp_op_encrypt_create(&raw_op, session.get(), input.get(), output.get()), kPgpEncryptionFailed);
  std::unique_ptr<rnp_op_encrypt_st, EncryptFree> op(raw_op);
  for (const RnpKey& key : recipients) rnp_require(rnp_op_encrypt_add_recipient(op.get(), key.get()), kPgpEncryptionFailed);
  rnp_require(rnp_op_encrypt_set_armor(op.get(), false), kPgpEncryptionFailed);
  rnp_require(rnp_op_encrypt_set_cipher(op.get(), "AES256"), kPgpEncryptionFailed);
  rnp_require(rnp_op_encrypt_set_aead(op.get(), "None"), kPgpEncryptionFailed);
  rnp_require(rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0), kPgpEncryptionFailed);
  rnp_require(rnp_op_encrypt_set_file_name(op.get(), ""), kPgpEncryptionFailed);
  // Without a time of its own the library writes 0 as the literal's date.
  rnp_require(rnp_op_encrypt_set_file_mtime(op.get(), static_cast<std::uint32_t>(std::time(nullptr))),
              kPgpEncryptionFailed);
  rnp_require(rnp_op_encrypt_execute(op.get()), kPgpEncryptionFailed);
  std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  rnp_require(rnp_output_memory_get_buf(output.get(), &bytes, &size, false), kPgpEncryptionFailed);

  // The binary message, its armour and the final entity are never all held at once.
  std::string message;
  {
    std::string armored;
    try {
      armored = armor(kArmorMessage, {bytes, size});
    } catch (const Error& e) {
      fail(fmt::runtime(kPgpArmorFailed), e.message());
    }
    op.reset();
    output.reset();
    message = to_crlf_line_endings(trim_unicode_whitespace(armored));
  }

  const std::string boundary = "----=_bv_pgpenc_" + new_uuid_v4_hex();
  return two_part_entity(
      "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"" + boundary + "\"",
      boundary,
      "Content-Type: application/pgp-encrypted\r\n"
      "Content-Description: PGP/MIME version identification\r\n\r\n"
      "Version: 1\r\n",
      "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
      "Content-Description: OpenPGP encrypted message\r\n"
      "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n",
          message);
}

}  // namespace bv
