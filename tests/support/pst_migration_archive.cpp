#include "support/pst_migration_archive.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "mime/mime_reader.h"
#include "support/secret_service_peer.h"
#include "support/temp_dir.h"

#include "pst/registry.h"
#include "pst/state.h"
#include "storage/settings.h"

namespace bv::test {
namespace {

PstMessageContent migration_mail(const std::string& subject, const PstMigrationMail& m) {
  PstMessageContent c = pst_mail(subject, "Inhalt von " + subject + "\r\nZweite Zeile");
  c.props.time(0x0E06, pst_filetime(kPstMigrationDateUnix));
  c.props.time(0x0039, pst_filetime(kPstMigrationDateUnix));
  c.props.i32(0x0E07, (m.read ? 0x01 : 0) | (m.attachments.empty() ? 0 : 0x10));
  if (m.flagged) c.props.i32(0x1090, 2);
  c.recipients.push_back(pst_recipient("Empfänger", "empfaenger@example.org"));
  for (const auto& [name, bytes] : m.attachments) c.attachments.push_back(pst_attachment(name, bytes));
  return c;
}

PstFolderContent folder(std::string name, std::string container_class = "IPF.Note") {
  PstFolderContent f;
  f.name = std::move(name);
  f.container_class = std::move(container_class);
  return f;
}

}  // namespace

const std::map<std::string, PstMigrationMail>& pst_migration_mails() {
  static const std::map<std::string, PstMigrationMail> mails = {
      {"Willkommen", {"Posteingang", true, true, {{"bericht.pdf", "%PDF-1.4 Bericht"}}}},
      {"Ungelesen", {"Posteingang", false, false, {}}},
      {"Zwei Anhänge", {"Posteingang", true, false, {{"a.txt", "erste Datei"}, {"b.bin", std::string("\0\1\2\3", 4)}}}},
      {"Projektplan", {"Posteingang/Projekte", false, true, {{"plan.txt", "Schritt 1"}}}},
      {"Versandt", {"Gesendete Elemente", true, false, {}}},
      {"Altes", {"archiv", true, false, {}}},
      {"Lieferung", {"Kunden/Lieferanten.Nord", true, false, {}}},
  };
  return mails;
}

PstFileContent pst_migration_content() {
  const auto& mails = pst_migration_mails();
  auto add = [&](PstFolderContent& f, const std::string& path) {
    for (const auto& [subject, m] : mails) {
      if (m.folder_path == path) f.messages.push_back(migration_mail(subject, m));
    }
  };
  PstFolderContent inbox = folder("Posteingang");
  add(inbox, "Posteingang");
  PstFolderContent projects = folder("Projekte");
  add(projects, "Posteingang/Projekte");
  inbox.folders.push_back(std::move(projects));
  PstFolderContent sent = folder("Gesendete Elemente");
  add(sent, "Gesendete Elemente");
  PstFolderContent archive = folder("archiv");
  add(archive, "archiv");
  PstFolderContent customers = folder("Kunden/Lieferanten.Nord");
  add(customers, "Kunden/Lieferanten.Nord");
  PstFolderContent empty = folder("Leer");
  PstFolderContent contacts = folder("Kontakte", "IPF.Contact");
  contacts.messages.push_back(pst_contact("Erika Muster", "erika@example.org"));
  PstFolderContent calendar = folder("Kalender", "IPF.Appointment");
  calendar.messages.push_back(pst_appointment("Besprechung", pst_filetime(1'709'625'600), pst_filetime(1'709'629'200)));
  PstFolderContent tasks = folder("Aufgaben", "IPF.Task");
  tasks.messages.push_back(pst_task("Bericht schreiben", std::nullopt, false));
  PstFolderContent notes = folder("Notizen", "IPF.StickyNote");
  notes.messages.push_back(pst_sticky_note("Merkzettel", "Milch kaufen", 3));
  PstFileContent content;
  content.folders = {std::move(inbox), std::move(sent),     std::move(archive), std::move(customers),
                     std::move(empty), std::move(contacts), std::move(calendar), std::move(tasks),
                     std::move(notes)};
  return content;
}

JudgedMail judged_mail(std::string_view eml) {
  const ParsedMessage parsed = parse_mail_message(eml, {});
  JudgedMail m{parsed.subject, {}};
  for (const auto& a : parsed.attachments) m.attachments[a.file_name] = std::string(a.bytes.begin(), a.bytes.end());
  return m;
}

std::map<std::string, JudgedMail> readpst_mails(const std::filesystem::path& pst) {
  TempDir out;
  const int status =
      run_program({"readpst", "-q", "-j", "0", "-e", "-o", out.path().string(), pst.string()},
                  {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=/tmp"});
  if (status != 0) throw std::runtime_error("readpst failed");
  std::map<std::string, JudgedMail> mails;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out.path())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    JudgedMail m = judged_mail(text.str());
    mails[m.subject] = std::move(m);
  }
  return mails;
}

PstLayout write_pst_migration_archive(const std::filesystem::path& path) {
  return write_pst_file(pst_migration_content(), path);
}

}  // namespace bv::test

namespace bv::test {

PstMigrationApp::PstMigrationApp(const PstFileContent& content) {
  app_.shell().set_event_sink([this](std::string_view name, const Json& payload) {
    if (on_event) on_event(name, payload);
    events_->record(name, payload);
  });
  path_ = files_ / "migration.pst";
  layout_ = write_pst_file(content, path_);
  archive_id_ = pst_open_archive(*app_.state()->pst, db(), path_).id;
}

CallResult PstMigrationApp::tree(Json args) {
  args["archiveId"] = archive_id_;
  return app_.invoke("main", "pst_migrate_folder_tree", std::move(args));
}

CallResult PstMigrationApp::items(Json args) {
  args["archiveId"] = archive_id_;
  return app_.invoke("main", "pst_migrate_items", std::move(args));
}

void PstMigrationApp::set_offline(bool offline) {
  AppSettings settings = load_app_settings(db());
  settings.offline_mode = offline;
  store_app_settings(db(), settings);
}

std::vector<Json> PstMigrationApp::progress() {
  std::vector<Json> out;
  for (auto& [name, payload] : events_->all()) {
    if (name == "pst:migration-progress") out.push_back(std::move(payload));
  }
  return out;
}

std::vector<std::string> PstMigrationApp::event_names() {
  std::vector<std::string> out;
  for (auto& [name, payload] : events_->all()) out.push_back(name);
  return out;
}

}  // namespace bv::test
