#include "pst/import.h"

#include <chrono>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/app_state.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "groupware/groupware_store.h"
#include "imap/imap_ops.h"
#include "jmap/jmap_call.h"
#include "jmap/jmap_session.h"
#include "pst/convert.h"
#include "pst/folder_tree.h"
#include "server_api/api_groupware_save.h"
#include "store/accounts.h"
#include "store/auth_badges.h"

namespace bv {
namespace {

constexpr std::size_t kSnippetChars = 160;

// The text body's words joined by single blanks, cut to 160 characters (code points).
std::string snippet_of(std::string_view text) {
  std::istringstream words{std::string(text)};
  std::string joined, word;
  while (words >> word) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::size_t chars = 0, end = 0;
  while (end < joined.size() && chars < kSnippetChars) {
    ++end;
    while (end < joined.size() && (static_cast<unsigned char>(joined[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  joined.resize(end);
  return joined;
}

bool has_text(std::string_view text) { return text.find_first_not_of(" \t\r\n") != std::string_view::npos; }

// Sorted keys, compact: the SetError as the user sees it.
std::string sorted_json_text(const Json& value) {
  const nlohmann::json sorted = nlohmann::json::parse(json_to_text(value));
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Task<std::string> jmap_import(AppState& state, const Account& account, const SecretString& password,
                              const PstConvertedMessage& message, const MigrationTarget& target) {
  HttpSessionPool& pool = *state.http_pool;
  auto get_session = get_jmap_session(pool, account, password);
  JmapSession session = co_await std::move(get_session);
  if (session.upload_url.empty()) fail_text("JMAP Server stellt keine uploadUrl bereit.");
  auto upload = jmap_upload_blob(message.eml, session, pool, account, password);
  const std::string blob_id = co_await std::move(upload);
  Json keywords = Json::object();
  if (message.read) keywords["$seen"] = true;
  if (message.flagged) keywords["$flagged"] = true;
  Json email{{"blobId", blob_id}, {"mailboxIds", Json{{target.remote_id, true}}}, {"keywords", std::move(keywords)}};
  // RFC 8620 wants a UTCDate ("Z", no fraction here); a strict server refuses "+00:00".
  if (has_text(message.date)) {
    if (auto date = jmap_utc_date(message.date)) email["receivedAt"] = *date;
  }
  Json calls = Json::array({Json::array(
      {"Email/import", Json{{"accountId", session.account_id}, {"emails", Json{{"imp0", std::move(email)}}}},
       "imp_call"})});
  auto call = jmap_call(std::move(calls), pool, account, password,
                        {std::string(kJmapCoreCapability), std::string(kJmapMailCapability)});
  const JmapCallResult result = co_await std::move(call);
  const auto response = find_method_response(result.method_responses, "imp_call");
  if (!response) fail_text("JMAP Email/import Antwort fehlt");
  const Json& args = response->arguments;
  if (args.is_object()) {
    const auto created = args.find("created");
    if (created != args.end() && created->is_object()) {
      const auto entry = created->find("imp0");
      if (entry != created->end() && entry->is_object()) {
        const auto id = entry->find("id");
        if (id != entry->end() && id->is_string()) co_return id->get<std::string>();
      }
    }
    const auto not_created = args.find("notCreated");
    if (not_created != args.end() && not_created->is_object()) {
      const auto entry = not_created->find("imp0");
      if (entry != not_created->end()) fail("JMAP Email/import fehlgeschlagen: {}", sorted_json_text(*entry));
    }
  }
  fail_text("JMAP Email/import fehlgeschlagen: Unbekannter Fehler");
}

template <typename Record>
Task<void> write_through(AppState& state, const Account& account, const SecretString& password, Record& record) {
  std::optional<std::string> href;
  try {
    if constexpr (std::is_same_v<Record, Contact>) {
      auto save = api_save_contact(*state.http_pool, account, password, record);
      href = co_await std::move(save);
    } else if constexpr (std::is_same_v<Record, CalendarEvent>) {
      auto save = api_save_calendar_event(*state.http_pool, account, password, record);
      href = co_await std::move(save);
    } else if constexpr (std::is_same_v<Record, TaskItem>) {
      auto save = api_save_task(*state.http_pool, account, password, record);
      href = co_await std::move(save);
    } else {
      auto save = api_save_note(*state.http_pool, account, password, record);
      href = co_await std::move(save);
    }
  } catch (const Error&) {
    // The local record is what counts; the server copy is a convenience.
    href.reset();
  }
  if (href) record.remote_href = std::move(href);
}

struct RecordKind {
  std::string_view name;
  std::string_view failed_prefix;
};

template <typename Record>
constexpr RecordKind record_kind() {
  if constexpr (std::is_same_v<Record, Contact>) return {"contact", "Kontakt-Speicherung fehlgeschlagen: "};
  if constexpr (std::is_same_v<Record, CalendarEvent>) return {"calendar", "Termin-Speicherung fehlgeschlagen: "};
  if constexpr (std::is_same_v<Record, TaskItem>) return {"task", "Aufgaben-Speicherung fehlgeschlagen: "};
  return {"note", "Notiz-Speicherung fehlgeschlagen: "};
}

template <typename Record>
Task<std::string> store_record(std::shared_ptr<AppState> state, const Account& account,
                               const std::optional<SecretString>& password, bool offline, Record record) {
  if (!offline && account.kind == AccountKind::brivant && password) {
    auto through = write_through(*state, account, *password, record);
    co_await std::move(through);
  }
  constexpr RecordKind kind = record_kind<Record>();
  auto work = [db = state->db, record = std::move(record)] {
    if constexpr (std::is_same_v<Record, Contact>) {
      upsert_contact(*db, record);
    } else if constexpr (std::is_same_v<Record, CalendarEvent>) {
      upsert_calendar_event(*db, record);
    } else if constexpr (std::is_same_v<Record, TaskItem>) {
      upsert_task(*db, record);
    } else {
      upsert_note(*db, record);
    }
  };
  try {
    auto task = await_task_result("pst_store_record", std::move(work));
    co_await std::move(task);
  } catch (const TaskJoinError& e) {
    fail_text(std::string(kind.failed_prefix) + join_error_to_text(e));
  }
  co_return std::string(kind.name);
}

Task<void> import_mail(std::shared_ptr<AppState> state, std::string archive_id, std::uint32_t nid,
                       const Account& account, const std::optional<SecretString>& password, bool offline,
                       const PstConvertedMessage& message, const MigrationTarget& target, PstImportOutcome& outcome) {
  std::string remote_uid = local_pst_uid(archive_id, nid);
  const bool server_kind = account.kind != AccountKind::demo;
  const bool local_only = offline || target.remote_id.starts_with("local-") || !server_kind;
  if (!local_only) {
    // Without the password the mail would exist only here while counting as moved.
    if (!password) fail_text(std::string(kNoTargetPasswordText));
    if (account.kind == AccountKind::imap_smtp) {
      auto append = imap_append(account, *password, target.remote_id, message.eml, message.read, message.flagged);
      // The server's UID, so that the next sync finds this row instead of adding one.
      if (auto uid = co_await std::move(append)) remote_uid = std::move(*uid);
    } else {
      auto import = jmap_import(*state, account, *password, message, target);
      remote_uid = co_await std::move(import);
    }
  }
  outcome = pst_local_copy(message, account, target, std::move(remote_uid));
}

}  // namespace

std::string local_pst_uid(std::string_view archive_id, std::uint32_t nid) {
  return fmt::format("local-pst-{}-{}", archive_id, nid);
}

std::optional<std::string> jmap_utc_date(std::string_view rfc3339) {
  const auto when = parse_rfc3339(rfc3339);
  if (!when) return std::nullopt;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", *when);
}

StoredMessage pst_local_copy(const PstConvertedMessage& message, const Account& account,
                             const MigrationTarget& target, std::string remote_uid) {
  StoredMessage m;
  m.account_id = account.id;
  m.folder_id = target.folder_id;
  m.remote_uid = std::move(remote_uid);
  m.message_id_header = message.message_id;
  m.subject = message.subject;
  m.from_name = message.from_name;
  m.from_addr = message.from_addr;
  m.to_addrs = message.to_text;
  m.cc_addrs = message.cc_text;
  m.snippet = snippet_of(message.text_body);
  m.text_body = message.text_body;
  m.html_body = message.html_body;
  m.auth_badges = default_auth_badges();
  m.labels = {std::string(kPstImportLabel)};
  m.received_at_utc = message.date;
  m.is_read = message.read;
  m.is_flagged = message.flagged;
  m.has_attachments = !message.attachments.empty();
  m.size_bytes = static_cast<std::int64_t>(message.eml.size());
  for (const PstMessageAttachment& a : message.attachments) {
    StoredAttachment s;
    s.file_name = a.file_name;
    s.content_type = a.mime_type;
    s.content.assign(a.data.begin(), a.data.end());
    s.content_id = a.content_id;
    s.size_bytes = a.data.size();
    s.is_inline = a.is_inline;
    m.attachments.push_back(std::move(s));
  }
  return m;
}

Task<void> migrate_pst_item(std::shared_ptr<AppState> state, std::shared_ptr<PstArchive> archive, std::uint32_t nid,
                            const Account& account, const std::optional<SecretString>& password, bool offline,
                            std::string folder_kind, const MigrationTarget& target, PstImportOutcome& outcome) {
  auto item = std::make_shared<std::optional<PstMigrationItem>>();
  auto work = [archive, nid, folder_kind, account_id = account.id, color = account.color, item] {
    *item = convert_pst_item(archive, nid, folder_kind, account_id, color);
  };
  try {
    auto task = await_task_result("pst_convert_item", std::move(work));
    co_await std::move(task);
  } catch (const TaskJoinError& e) {
    fail("PST-Extraktion fehlgeschlagen: {}", join_error_to_text(e));
  }
  if (auto* message = std::get_if<PstConvertedMessage>(&**item)) {
    const std::string archive_id = archive->info ? archive->info->id : std::string();
    auto mail = import_mail(state, archive_id, nid, account, password, offline, *message, target, outcome);
    co_await std::move(mail);
    co_return;
  }
  std::string kind;
  if (auto* contact = std::get_if<Contact>(&**item)) {
    auto stored = store_record(state, account, password, offline, std::move(*contact));
    kind = co_await std::move(stored);
  } else if (auto* event = std::get_if<CalendarEvent>(&**item)) {
    auto stored = store_record(state, account, password, offline, std::move(*event));
    kind = co_await std::move(stored);
  } else if (auto* task = std::get_if<TaskItem>(&**item)) {
    auto stored = store_record(state, account, password, offline, std::move(*task));
    kind = co_await std::move(stored);
  } else {
    auto stored = store_record(state, account, password, offline, std::get<NoteItem>(std::move(**item)));
    kind = co_await std::move(stored);
  }
  outcome = std::move(kind);
}

}  // namespace bv
