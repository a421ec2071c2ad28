// A realistic mail store for benchmarks: three accounts (IMAP, JMAP, the team
// server) with twenty folders, one inbox holding 30% of the mail, and messages with
// varied subjects, senders, bodies, flags, labels and attachment names, stored
// through the message store so the full-text rows are the real ones. Deterministic
// for a given seed; never used by tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bv {

struct DatabaseState;

struct MailCorpus {
  std::vector<std::string> account_ids;
  std::vector<std::string> folder_ids;
  std::string largest_folder_id;  // the first account's inbox
  std::size_t largest_folder_messages = 0;
  std::size_t messages = 0;
  std::size_t attachments = 0;
  std::uint64_t attachment_bytes = 0;  // of the contents stored as files
};

struct StoredMessage;

struct CorpusOptions {
  std::uint64_t seed = 42;
  // Attachments come with contents of 16 bytes to 1 MiB (evenly spread in
  // magnitude), stored as blob files; otherwise the server keeps them.
  bool attachment_files = false;
  // Called with every message before it is stored.
  std::function<void(const StoredMessage&)> each;
};

// Adds the accounts, folders and `messages` messages to an empty store.
MailCorpus generate_mail_corpus(DatabaseState& db, std::size_t messages, const CorpusOptions& options = {});

}  // namespace bv
