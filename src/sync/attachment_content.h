// Attachment content wherever the store keeps it: in its row, in a plain blob file
// or in a sealed one, and, for attachments only the server holds, fetched once and
// cached as a blob file. Every consumer (saving, export, preview) reads through here,
// so a stored path never leads outside the blobs folder and a sealed blob is only
// ever read authenticated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui_language.h"
#include "base/runtime.h"

namespace bv {

struct AppState;
struct DatabaseState;

// German only, as all blob texts.
inline constexpr std::string_view kBlobVaultLockedText = "Tresor ist gesperrt - Anhang kann nicht entschlüsselt werden.";

// The most a fetched attachment may hold (inclusive).
inline constexpr std::size_t kFetchedAttachmentLimitBytes = 52'428'800;
inline constexpr TextPair kAttachmentOfflineText{"Anhang ist noch nicht lokal geladen und Offline-Modus ist aktiv.",
                                                 "Attachment is not cached locally yet and offline mode is active."};
inline constexpr TextPair kAttachmentAccountMissingText{"Konto für Anhang nicht gefunden.",
                                                        "Account for attachment not found."};
inline constexpr TextPair kCredentialsMissingText{"Zugangsdaten nicht im Tresor gefunden.",
                                                  "Credentials not found in vault."};
// German only.
inline constexpr std::string_view kAttachmentCacheRaceText =
    "Verschlüsselungsstatus hat sich während des Anhang-Cachings geändert.";

struct StoredAttachmentContent {
  std::string file_name;
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

// The attachment's name, type and content (from its blob file when it has one), or
// nothing when no attachment has that id. Blocking.
std::optional<StoredAttachmentContent> read_stored_attachment(DatabaseState& db, std::string_view attachment_id);

// Where an attachment's content is read from: its row's bytes, or its blob file
// resolved under the blobs folder.
struct AttachmentSource {
  std::string file_name;
  std::string content_type;
  std::vector<std::uint8_t> content;
  std::string blob_path;  // relative to the blobs folder; empty: `content` holds the bytes
};
// The source of an attachment, or nothing when no attachment has that id. Blocking.
std::optional<AttachmentSource> attachment_source(DatabaseState& db, std::string_view attachment_id);

// Hands the attachment's bytes to `sink` chunk by chunk, a sealed blob's only after
// each chunk was authenticated, so no whole plaintext is ever held. Blocking.
void stream_attachment_content(DatabaseState& db, const AttachmentSource& source,
                               const std::function<void(std::span<const std::uint8_t>)>& sink);

// Makes sure an attachment that only the server holds is cached locally: downloads
// its blob over the account's JMAP session (one renewal after a 401) and caches it.
// Does nothing for content that is local already or that no server holds. Throws
// the failure's text in the user's language.
Task<void> fetch_attachment_bytes(std::shared_ptr<AppState> state, std::string attachment_id);

// Writes the downloaded bytes as the attachment's blob file (sealed while local
// encryption is on) and points its row at it; a switch of encryption meanwhile
// discards the file. Blocking.
void cache_fetched_attachment(DatabaseState& db, std::string_view attachment_id, std::span<const std::uint8_t> bytes);

namespace detail {
// Test seam: called after the fetched blob file is written and before its row is
// updated, so tests can switch encryption in between. Null by default.
using AttachmentCacheProbe = void (*)(DatabaseState& db);
void set_attachment_cache_probe(AttachmentCacheProbe probe) noexcept;
void before_attachment_cache_update(DatabaseState& db);
}  // namespace detail

}  // namespace bv
