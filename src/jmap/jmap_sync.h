// The incremental mail synchronisation of a JMAP account, the branch the account
// synchronisation run takes for that kind. Until it is built it fails loudly, so a
// JMAP account's run ends in the error phase and never reports a success it did not
// have.
#pragma once

#include <cstdint>

#include "base/runtime.h"
#include "base/secret.h"

namespace bv {

struct Account;
struct DatabaseState;
struct HttpSessionPool;
struct VaultStore;

// The number of new messages, or bv::Error. Fails with "not available yet:
// jmap_sync_mail" for now.
Task<std::int64_t> jmap_sync_mail(HttpSessionPool& pool, DatabaseState& db, VaultStore& vault,
                                  const Account& account, const SecretString& password);

}  // namespace bv
