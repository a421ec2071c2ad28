#include "mail_crypto/message_analysis.h"

namespace bv {

std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view, DatabaseState&, VaultStore&) {
  return std::nullopt;
}

}  // namespace bv
