#include "mail_crypto/crypto_analysis.h"

namespace bv {

std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view, DatabaseState&, VaultStore&) {
  // No OpenPGP or S/MIME reading yet: report no outcome rather than a false one.
  return std::nullopt;
}

}  // namespace bv
