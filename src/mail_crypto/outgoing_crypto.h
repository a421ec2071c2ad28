// The last step before mail leaves: the message of an outbox item built for the given
// recipients, signed and/or encrypted as the item asks. Signing and encryption are
// not built yet, so an item that asks for either fails here and never leaves in the
// clear.
#pragma once

#include <string>
#include <vector>

namespace bv {

struct Account;
struct DatabaseState;
struct OutboxItem;
struct VaultStore;

// The final RFC 5322 bytes, carrying the item's own Message-ID. `recipients` are the
// addresses to encrypt for. Fails with the builder's text, the crypto text's reader
// error, or "not available yet: apply_outgoing_crypto" when signing or encryption is
// requested. Blocking: call it on a blocking worker.
std::string apply_outgoing_crypto(DatabaseState& db, VaultStore& vault, const Account& account,
                                  const OutboxItem& item, const std::vector<std::string>& recipients);

}  // namespace bv
