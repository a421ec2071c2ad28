// JMAP Email objects as stored messages: folder, flags and labels, flattened
// addresses and bodies, authentication badges, attachments by remote blob id. Only a
// new message that looks signed, encrypted or like an e-invoice has its raw message
// downloaded (at most 25 MiB, checked on the announced length and while reading) and
// read as received mail; attachment contents are otherwise never fetched here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "jmap/jmap_mailboxes.h"

namespace bv {

struct Account;
struct DatabaseState;
struct HttpSessionPool;
struct JmapSession;
struct StoredMessage;
struct VaultStore;

inline constexpr std::size_t kJmapRawMessageLimit = 26'214'400;
inline constexpr std::int64_t kJmapEinvoiceCandidateLimit = 5'242'880;
inline constexpr std::int64_t kJmapSmallPdfLimit = 1'500'000;

struct JmapAddresses {
  std::string first_name;  // the display name of the first entry
  std::string text;        // "Name <a@b>, c@d"; the bare address of a single entry
};
// One EmailAddress list ("from", "to", ...); anything else gives two empty texts.
JmapAddresses parse_jmap_addresses(const Json& value);

// The "bodyValues" of the parts listed under `key` ("textBody" or "htmlBody"),
// joined with line feeds.
std::string jmap_body_text(const Json& email, std::string_view key);

// Of the mailboxes set true that the map knows, the one of the lowest special-use
// rank (the first in ascending key order among equals).
std::optional<JmapFolderTarget> choose_jmap_folder(const Json& mailbox_ids, const JmapFolderMap& folders);

struct JmapKeywords {
  bool is_read = false;
  bool is_flagged = false;
  std::vector<std::string> labels;  // keywords not beginning with "$", ascending
};
JmapKeywords read_jmap_keywords(const Json& keywords);

// Whether the raw message is wanted: signed or encrypted by its Content-Type, text
// body or attachments, or carrying a possible e-invoice.
bool needs_raw_message(const Json& email, std::string_view text_body);

// The trusted authserv-ids of a JMAP account: its server's and its address's domains.
std::vector<std::string> jmap_trusted_authserv_ids(const Account& account);

// The record of one Email object as the Email alone gives it, attachments by blob id
// (the store keeps a known message's attachments when given none). Nothing for an
// Email without a text "id".
std::optional<StoredMessage> stored_message_from_jmap_email(const Json& email, std::string_view account_id,
                                                            std::string_view folder_id,
                                                            const std::vector<std::string>& trusted_authserv_ids);

// The raw bytes of a blob through the session's download URL, with one renewed
// session after a 401; nothing on any failure or above kJmapRawMessageLimit.
Task<std::optional<std::string>> fetch_jmap_raw_message(HttpSessionPool& pool, const JmapSession& session,
                                                        const Account& account, const SecretString& password,
                                                        std::string blob_id);

// Stores one Email/get "list" in one batch; the number of new unread messages put
// into the inbox. Emails in no known mailbox go to the inbox, or are skipped without
// one; the loop stops when the database locks. Throws bv::Error from the inbox
// look-up or the store.
Task<std::uint64_t> store_jmap_email(HttpSessionPool& pool, const JmapSession& session, DatabaseState& db,
                                     VaultStore& vault, const Account& account, const SecretString& password,
                                     std::vector<Json> emails, const JmapFolderMap& folders);

}  // namespace bv
