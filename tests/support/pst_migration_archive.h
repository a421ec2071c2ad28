// The archive the migration tests move: an inbox with a subfolder, sent items, a
// folder whose name an account has in another letter case, a name holding both
// separators, an empty folder, and one folder of each groupware kind. Messages are
// named by subject; the flags and attachments vary so that each can be told apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>
#include <string>

#include "support/app_fixture.h"
#include "support/event_log.h"
#include "support/pst_writer.h"

namespace bv::test {

struct PstMigrationMail {
  std::string folder_path;  // as the folder tree shows it
  bool read = false;
  bool flagged = false;
  std::map<std::string, std::string> attachments;  // file name -> bytes
};

// Subject -> what the archive holds of that mail.
const std::map<std::string, PstMigrationMail>& pst_migration_mails();
inline constexpr std::int64_t kPstMigrationDateUnix = 1'700'000'123;  // 2023-11-14T22:15:23Z

PstFileContent pst_migration_content();

// What a reader of a message sees that a migration must keep: its subject and its
// attachments (file name -> bytes), read by the system's own MIME reader.
struct JudgedMail {
  std::string subject;
  std::map<std::string, std::string> attachments;
  bool operator==(const JudgedMail&) const = default;
};
JudgedMail judged_mail(std::string_view eml);
// readpst's .eml of every mail of the file, by subject.
std::map<std::string, JudgedMail> readpst_mails(const std::filesystem::path& pst);
PstLayout write_pst_migration_archive(const std::filesystem::path& path);

}  // namespace bv::test

namespace bv::test {

// An application with the archive written to a temporary folder and opened, and every
// event it sends recorded.
class PstMigrationApp {
 public:
  explicit PstMigrationApp(const PstFileContent& content = pst_migration_content());
  AppFixture& app() { return app_; }
  DatabaseState& db() { return *app_.state()->db; }
  const std::string& archive_id() const { return archive_id_; }
  const PstLayout& layout() const { return layout_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint32_t nid(std::string_view subject) const { return layout_.message_nid(subject); }
  std::uint32_t folder_nid(std::string_view name) const { return layout_.folder_nid(name); }
  // The commands with `archiveId` filled in.
  CallResult tree(Json args);
  CallResult items(Json args);
  void set_offline(bool offline);
  // The "pst:migration-progress" payloads in order, and every event's name.
  std::vector<Json> progress();
  std::vector<std::string> event_names();
  // Runs on the emitting thread for every event, before it is recorded; set it before
  // a run starts.
  std::function<void(std::string_view name, const Json& payload)> on_event;

 private:
  AppFixture app_;
  std::unique_ptr<EventLog> events_ = std::make_unique<EventLog>();
  TempDir files_;
  std::filesystem::path path_;
  PstLayout layout_;
  std::string archive_id_;
};

}  // namespace bv::test
