// The OpenPGP and S/MIME look at a received message, the one entry point of every
// receiving path (IMAP and JMAP synchronisation, imports). Until mail security is
// built it recognises nothing: no outcome is recorded, so a message nobody analysed
// is never shown as "not signed".
#pragma once

#include <optional>
#include <string_view>

#include "mail_crypto/crypto_info.h"

namespace bv {

struct DatabaseState;
struct VaultStore;

// No result when nothing cryptographic was recognised. Never fails.
std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view raw, DatabaseState& db, VaultStore& vault);

}  // namespace bv
