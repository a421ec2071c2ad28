// The one door through which a received raw message meets mail security: whether it
// is signed or encrypted, what its signature says, and the content to display. The
// IMAP and JMAP synchronisation and the EML and MBOX import all ask here. A message
// recognised as neither gets no status at all (never "not signed").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/crypto_info.h"

namespace bv {

struct DatabaseState;
struct VaultStore;

struct CryptoAnalysis {
  CryptoMessageInfo info;
  // The message to display where the outcome gives one, also for mail that is only
  // signed: a complete MIME entity (header block, empty line, body), or for inline
  // encrypted mail the text the sender encrypted. Bodies, snippet, attachments and
  // e-invoice data come from it; everything header-derived from the outer message.
  std::optional<std::string> content;
};

// Nothing for a message that is neither signed nor encrypted. Never fails: every
// problem is an outcome with its fixed text. Blocking: call it on a blocking worker.
std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view raw, DatabaseState& db, VaultStore& vault);

namespace detail {

// Bench and test seam: off, every message is stored as if it carried no cryptography.
void set_crypto_analysis_enabled(bool enabled) noexcept;

}  // namespace detail

}  // namespace bv
