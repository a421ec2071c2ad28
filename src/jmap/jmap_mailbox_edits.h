// Folder changes of JMAP accounts (and of the maker's server, which speaks JMAP)
// mirrored on the server with Mailbox/set: create, rename, move and destroy. Only an
// answer that names the change as done counts: a method-level error or a missing
// answer entry fails, so the store never changes a folder the server kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"

namespace bv {

struct Account;
struct HttpSessionPool;

inline constexpr std::string_view kJmapMailboxAnswerMissingText = "JMAP Mailbox/set Antwort fehlt";

// A mailbox named `name` (trimmed), under `parent_id` when that is given and not
// blank; gives the server's id of the new mailbox.
Task<std::string> jmap_create_mailbox(HttpSessionPool& pool, const Account& account, const SecretString& password,
                                      std::string name, std::optional<std::string> parent_id);

// One mailbox's properties changed as `patch` says, under `call_id`; a refusal fails
// with `failed_prefix` and the server's entry (or the error's arguments) as JSON.
Task<void> jmap_update_mailbox(HttpSessionPool& pool, const Account& account, const SecretString& password,
                               std::string mailbox_id, Json patch, std::string_view call_id,
                               std::string_view failed_prefix);

// The mailbox and the mail in it destroyed on the server.
Task<void> jmap_destroy_mailbox(HttpSessionPool& pool, const Account& account, const SecretString& password,
                                std::string mailbox_id);

}  // namespace bv
