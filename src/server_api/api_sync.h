// The synchronisation of an account on the maker's server (mail, groupware, chat
// channels), the branch the account synchronisation run takes for that kind. Until it
// is built it fails loudly, so such an account's run ends in the error phase.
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
// api_sync_account" for now.
Task<std::int64_t> api_sync_account(HttpSessionPool& pool, DatabaseState& db, VaultStore& vault,
                                    const Account& account, const SecretString& password);

}  // namespace bv
