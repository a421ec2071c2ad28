// The local copy of the server's chat, so the chat opens at once (also offline) and
// the badge can count chat: the channel lists and message pages the page received,
// kept as the server's JSON objects with the few fields that key, order and count
// them. Every write is one transaction; a malformed element is skipped, never fatal.
// Blocking: call these on a blocking worker.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace bv {

struct DatabaseState;

// At most this many messages per account and channel stay after each write.
inline constexpr std::size_t kCachedChatMessagesPerChannel = 150;

// Replaces every cached channel of the account with the objects of `channels` that
// have a non-empty string `id`; raises the data revision after the commit. Throws
// "db lock", the database-locked text or the database's error (nothing changed).
void replace_chat_channels(DatabaseState& db, std::string_view account_id, const std::vector<Json>& channels);

// Adds the messages with a non-empty string `id` (one seen before keeps its channel
// and creation time and takes the new payload), then keeps the newest
// kCachedChatMessagesPerChannel of the channel. Throws as above.
void cache_chat_messages(DatabaseState& db, std::string_view account_id, std::string_view channel_id,
                         const std::vector<Json>& messages);

// The account's channel objects, newest first; stored payloads that do not parse are left out.
Json list_cached_chat_channels(DatabaseState& db, std::string_view account_id);
// The channel's message objects, oldest first; unparsable payloads left out.
Json list_cached_chat_messages(DatabaseState& db, std::string_view account_id, std::string_view channel_id);

}  // namespace bv
