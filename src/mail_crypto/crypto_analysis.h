// The OpenPGP and S/MIME analysis of a received or imported message: whether it is
// signed or encrypted, the verdict, and the decrypted content to show. Readers of
// mail call this one entry point; it never fails to its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mail_crypto/crypto_info.h"

namespace bv {

struct DatabaseState;
struct VaultStore;

struct CryptoAnalysis {
  CryptoMessageInfo info;
  // The message to display when it was decrypted: a whole MIME entity.
  std::optional<std::vector<std::uint8_t>> content;
};

// Nothing for a message that is neither signed nor encrypted. The signature and
// decryption readers are not built yet, so for now every message gives nothing and
// no crypto status is recorded.
std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view raw, DatabaseState& db, VaultStore& vault);

}  // namespace bv
