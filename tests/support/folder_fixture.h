// Folders and mail for the folder-command tests: rows written as synchronisation
// writes them, a message with an attachment file, and what is left of a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "storage/db.h"

namespace bv::test {

// A folder row; its local id is returned.
std::string add_folder(DatabaseState& db, const std::string& account_id, const std::string& remote_id,
                       const std::string& name, const std::string& special_use = "custom",
                       const std::optional<std::string>& parent_remote_id = std::nullopt);

// A message with a searchable subject and one attachment stored as a blob file; the file's path.
std::filesystem::path add_message_with_attachment(DatabaseState& db, const std::string& account_id,
                                                  const std::string& folder_id, const std::string& remote_uid,
                                                  const std::string& subject);

// A message as synchronisation stores it, with as many blob-file attachments as asked;
// its local id.
struct TestMessage {
  TestMessage(std::string uid, std::string subject_text, std::string message_id = {}, bool read = false,
              int blob_files = 0)
      : remote_uid(std::move(uid)),
        subject(std::move(subject_text)),
        message_id_header(std::move(message_id)),
        is_read(read),
        blob_attachments(blob_files) {}
  std::string remote_uid;
  std::string subject;
  std::string message_id_header;
  bool is_read = false;
  int blob_attachments = 0;
};
std::string add_message(DatabaseState& db, const std::string& account_id, const std::string& folder_id,
                        const TestMessage& message);

struct FolderRemains {
  bool folder = false;
  std::int64_t messages = 0;
  std::int64_t search_hits = 0;  // full-text rows that find the subject
  bool operator==(const FolderRemains&) const = default;
};
FolderRemains folder_remains(DatabaseState& db, const std::string& folder_id, const std::string& subject);

}  // namespace bv::test
