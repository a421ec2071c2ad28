// One synchronisation pass of a JMAP account's mail: from the stored Mailbox and
// Email states by Email/changes (one request per batch of at most 100 changes, ten
// batches at most), else an initial pass over the 80 newest messages. A batch's new
// state is stored only once everything it announced was fetched, so no message is
// skipped for good; folders that exist only locally are never removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "base/secret.h"

namespace bv {

struct Account;
struct DatabaseState;
struct HttpSessionPool;
struct VaultStore;

std::string jmap_mailbox_state_key(std::string_view account_id);

// The number of new unread messages stored in the inbox. Ends with the calendar and
// contact pull for accounts of kind "jmap". Throws bv::Error from the session, the
// initial request or the store.
Task<std::uint64_t> jmap_sync_mail(HttpSessionPool& pool, DatabaseState& db, VaultStore& vault,
                                   const Account& account, const SecretString& password);

}  // namespace bv
