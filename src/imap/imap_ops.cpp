#include "imap/imap_ops.h"

#include <algorithm>
#include <array>

#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "imap/imap_client.h"
#include "imap/imap_parser.h"
#include "imap/imap_pool.h"
#include "store/accounts.h"
#include "store/local_updates.h"

namespace bv {
namespace {

constexpr std::array<std::string_view, 4> kAllowedFlags = {"\\Seen", "\\Flagged", "\\Deleted", "\\Answered"};

Task<void> send(ImapSession& session, const std::string& command) {
  auto exchange = imap_command(session, command);
  co_await std::move(exchange);
}

void validate_imap_flag(std::string_view flag) {
  if (std::find(kAllowedFlags.begin(), kAllowedFlags.end(), flag) == kAllowedFlags.end()) {
    fail_text("Ungültiges IMAP-Flag");
  }
}

std::string quoted_mailbox(std::string_view encoded) { return "\"" + quote_imap_string(encoded) + "\""; }

// A selection of `mailbox` or of one below it names a mailbox that no longer exists.
void forget_selection_under(PooledImapSession& pooled, const std::string& mailbox, const std::string& separator) {
  const auto& selected = pooled.selected_mailbox;
  if (selected && (*selected == mailbox || selected->starts_with(mailbox + separator))) {
    pooled.selected_mailbox.reset();
  }
}

// Whether a refused CREATE said the mailbox exists already (RFC 5530).
bool names_existing_mailbox(std::string_view error) {
  return ascii_lowercase(error).find(" no [alreadyexists]") != std::string::npos;
}

void check_append_io(ImapSession& session, const ImapIoResult& result, std::string_view timeout_text) {
  if (result.status == ImapIoResult::Status::done) return;
  session.mark_unusable();
  if (result.status == ImapIoResult::Status::timed_out) fail_text(std::string(timeout_text));
  fail_text(result.error);
}

constexpr std::size_t kAppendContinuationLines = 64;
constexpr std::size_t kAppendCompletionLines = 256;

// Waits for the "+" that invites the message bytes.
Task<void> await_continuation(ImapSession& session) {
  std::string untagged;
  for (std::size_t n = 0; n < kAppendContinuationLines; ++n) {
    const ImapLine line = co_await imap_read_line(session);
    if (line.bytes == 0) {
      session.mark_unusable();
      fail_text("IMAP-Verbindung vor APPEND-Fortsetzung abgebrochen");
    }
    if (line.text.starts_with('+')) co_return;
    if (!line.text.starts_with('*')) fail("IMAP APPEND abgelehnt: {}", trim_ascii(line.text));
    untagged = line.text;
  }
  session.mark_unusable();
  fail("IMAP APPEND abgelehnt: {}", trim_ascii(untagged));
}

Task<std::optional<std::string>> await_append_completion(ImapSession& session, const std::string& tag) {
  for (std::size_t n = 0; n < kAppendCompletionLines; ++n) {
    const ImapLine line = co_await imap_read_line(session);
    if (line.bytes == 0) {
      session.mark_unusable();
      fail_text("IMAP-Verbindung bei APPEND abgebrochen");
    }
    if (line.text.starts_with(tag + " OK")) co_return parse_imap_appenduid(line.text);
    if (line.text.starts_with(tag + " NO") || line.text.starts_with(tag + " BAD")) {
      fail("IMAP APPEND Fehler: {}", trim_ascii(line.text));
    }
  }
  session.mark_unusable();
  fail_text("IMAP APPEND Antwort unvollständig");
}

std::optional<std::string> copyuid_target(const ImapReply& reply) {
  for (const std::string& line : reply.lines) {
    if (auto uid = parse_imap_copyuid_target(line)) return uid;
  }
  return parse_imap_copyuid_target(reply.completion);
}

// The one UID of `mailbox` whose Message-ID header holds `message_id`; none for no
// match, several, or an id that cannot go in a quoted string.
Task<std::optional<std::string>> search_message_id(PooledImapSession& pooled, const std::string& mailbox,
                                                   const std::string& message_id) {
  if (imap_value_needs_literal(message_id)) co_return std::nullopt;
  const std::string command = "UID SEARCH HEADER Message-ID \"" + quote_imap_string(message_id) + "\"";
  auto select = select_mailbox_cached(pooled, mailbox);
  co_await std::move(select);
  auto search = imap_command(pooled.session, command);
  const std::vector<std::string> lines = co_await std::move(search);
  const std::vector<std::string> found = parse_imap_search(lines);
  if (found.size() != 1) co_return std::nullopt;
  co_return found.front();
}

}  // namespace

void validate_imap_uid(std::string_view uid) {
  const bool digits = std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (uid.empty() || uid.size() > 20 || !digits) fail_text("Ungültige IMAP-UID abgelehnt");
}

Task<void> imap_store_flags(ImapSession& session, std::string_view uid, std::string_view flag, bool add) {
  validate_imap_uid(uid);
  validate_imap_flag(flag);
  const std::string command = fmt::format("UID STORE {} {} ({})", uid, add ? "+FLAGS.SILENT" : "-FLAGS.SILENT", flag);
  auto store = send(session, command);
  co_await std::move(store);
}

Task<void> imap_expunge_marked(PooledImapSession& pooled, std::string_view uid) {
  const std::string command = imap_capability(pooled, "UIDPLUS") ? fmt::format("UID EXPUNGE {}", uid) : "EXPUNGE";
  try {
    auto expunge = send(pooled.session, command);
    co_await std::move(expunge);
  } catch (const Error&) {
    // Left marked \Deleted; a stream that broke on the way keeps the session out of the pool.
  }
}

Task<void> imap_delete_by_uid(const Account& account, const SecretString& password, std::string mailbox,
                              std::string uid) {
  auto body = [&mailbox, &uid](PooledImapSession& pooled) -> Task<void> {
    auto select = select_mailbox_cached(pooled, mailbox);
    co_await std::move(select);
    validate_imap_uid(uid);
    auto mark = imap_store_flags(pooled.session, uid, "\\Deleted", true);
    co_await std::move(mark);
    auto expunge = imap_expunge_marked(pooled, uid);
    co_await std::move(expunge);
  };
  auto run = with_pooled_imap_session(account, password, std::move(body));
  co_await std::move(run);
}

Task<std::optional<std::string>> imap_move_by_uid(const Account& account, const SecretString& password,
                                                  std::string mailbox, std::string uid, std::string target,
                                                  std::string message_id) {
  std::optional<std::string> new_uid;
  auto body = [&](PooledImapSession& pooled) -> Task<void> {
    new_uid.reset();
    auto select = select_mailbox_cached(pooled, mailbox);
    co_await std::move(select);
    validate_imap_uid(uid);
    const std::string quoted = quote_imap_string(target);
    bool moved = true;
    try {
      const std::string move = fmt::format("UID MOVE {} \"{}\"", uid, quoted);
      auto exchange = imap_command_reply(pooled.session, move);
      const ImapReply reply = co_await std::move(exchange);
      new_uid = copyuid_target(reply);
    } catch (const Error&) {
      moved = false;  // no MOVE extension, refused, or failed otherwise: copy instead
    }
    if (!moved) {
      const std::string copy = fmt::format("UID COPY {} \"{}\"", uid, quoted);
      auto copied = imap_command_reply(pooled.session, copy);
      const ImapReply reply = co_await std::move(copied);
      new_uid = copyuid_target(reply);
      pooled.repeat_unsafe = true;
      auto mark = imap_store_flags(pooled.session, uid, "\\Deleted", true);
      co_await std::move(mark);
      auto expunge = imap_expunge_marked(pooled, uid);
      co_await std::move(expunge);
    }
    if (new_uid || message_id.empty()) co_return;
    // The move is done either way: a failed look-up only leaves the UID unknown.
    pooled.repeat_unsafe = true;
    try {
      auto search = search_message_id(pooled, target, message_id);
      new_uid = co_await std::move(search);
    } catch (const Error&) {
      pooled.session.mark_unusable();  // saw an error: not for the pool
    }
  };
  auto run = with_pooled_imap_session(account, password, std::move(body));
  co_await std::move(run);
  co_return new_uid;
}

Task<void> finish_leftover_imap_moves(const Account& account, const SecretString& password, DatabaseState& db) {
  auto list = [&db, account_id = account.id] { return leftover_pending_imap_moves(db, account_id); };
  auto listing = await_task_result("leftover_pending_imap_moves", std::move(list));
  const std::vector<PendingImapMove> moves = co_await std::move(listing);
  for (const PendingImapMove& move : moves) {
    std::optional<std::string> uid;
    bool refused = false;
    try {
      auto moving = imap_move_by_uid(account, password, move.source_remote_id, move.remote_uid, move.target_remote_id,
                                     move.message_id_header);
      uid = co_await std::move(moving);
    } catch (const Error& e) {
      // A tagged NO or BAD: the server will not have it, now or later.
      if (!e.message().starts_with("IMAP error (")) throw;
      refused = true;
    }
    auto settle = [&db, &move, uid, refused] {
      if (refused) {
        undo_pending_imap_move(db, move.message_id, move.source_folder_id, move.remote_uid);
      } else {
        complete_pending_imap_move(db, move.message_id, uid);
      }
    };
    auto settling = await_task_result("settle_pending_imap_move", std::move(settle));
    co_await std::move(settling);
  }
}

Task<void> imap_flag_uid_set(const Account& account, const SecretString& password, std::string mailbox,
                             std::vector<std::string> uids, std::string flag, bool expunge) {
  validate_imap_flag(flag);
  const std::vector<std::string> sets = imap_uid_sets(uids, kImapUidSetMaxBytes);
  if (sets.empty()) co_return;
  auto body = [&](PooledImapSession& pooled) -> Task<void> {
    pooled.selected_mailbox.reset();
    auto select = imap_select_folder(pooled.session, mailbox);
    const std::uint64_t exists = co_await std::move(select);
    pooled.selected_mailbox = mailbox;
    if (exists == 0) co_return;
    for (const std::string& set : sets) {
      const std::string command = fmt::format("UID STORE {} +FLAGS.SILENT ({})", set, flag);
      auto store = send(pooled.session, command);
      co_await std::move(store);
    }
    if (!expunge) co_return;
    if (!imap_capability(pooled, "UIDPLUS")) {
      const std::string command = "EXPUNGE";
      auto all = send(pooled.session, command);
      co_await std::move(all);
      co_return;
    }
    for (const std::string& set : sets) {
      const std::string command = "UID EXPUNGE " + set;
      auto some = send(pooled.session, command);
      co_await std::move(some);
    }
  };
  auto run = with_pooled_imap_session(account, password, std::move(body));
  co_await std::move(run);
}

Task<std::string> imap_create_folder(const Account& account, const SecretString& password, std::string name) {
  const std::string encoded = encode_imap_utf7(name);
  auto body = [&encoded](PooledImapSession& pooled) -> Task<void> {
    const std::string command = "CREATE " + quoted_mailbox(encoded);
    auto create = send(pooled.session, command);
    co_await std::move(create);
  };
  auto run = with_pooled_imap_session(account, password, std::move(body));
  co_await std::move(run);
  co_return encoded;
}

Task<std::string> imap_hierarchy_separator(ImapSession& session) {
  auto exchange = imap_command(session, "LIST \"\" \"\"");
  const std::vector<std::string> lines = co_await std::move(exchange);
  for (const auto& response : imap_join_responses(lines)) {
    if (const auto entry = parse_imap_list_response(response); entry && entry->delimiter) co_return *entry->delimiter;
  }
  co_return std::string("/");
}

Task<std::string> imap_create_child_folder(const Account& account, const SecretString& password,
                                           std::optional<std::string> parent, std::string name,
                                           ImapFolderNameSource source) {
  std::string encoded;
  auto body = [&](PooledImapSession& pooled) -> Task<void> {
    auto ask = imap_hierarchy_separator(pooled.session);
    const std::string separator = co_await std::move(ask);
    std::string leaf = name;
    if (source == ImapFolderNameSource::file) replace_all(leaf, separator, "_");
    encoded = encode_imap_utf7(parent ? decode_imap_utf7(*parent) + separator + leaf : leaf);
    const std::string command = "CREATE " + quoted_mailbox(encoded);
    try {
      auto create = send(pooled.session, command);
      co_await std::move(create);
    } catch (const Error& e) {
      if (source != ImapFolderNameSource::file || !names_existing_mailbox(e.what())) throw;
    }
  };
  auto run = with_pooled_imap_session(account, password, std::move(body));
  co_await std::move(run);
  co_return encoded;
}

Task<std::optional<std::string>> imap_append(const Account& account, const SecretString& password,
                                             std::string mailbox, std::string_view message, bool seen,
                                             bool flagged) {
  std::string flags;
  if (seen) flags = "\\Seen";
  if (flagged) flags += flags.empty() ? "\\Flagged" : " \\Flagged";
  std::optional<std::string> uid;
  auto body = [&](PooledImapSession& pooled) -> Task<void> {
    ImapSession& session = pooled.session;
    const std::string tag = session.next_tag();
    const std::string line =
        fmt::format("{} APPEND {} ({}) {{{}}}\r\n", tag, quoted_mailbox(mailbox), flags, message.size());
    check_append_io(session, co_await imap_write_with_timeout(session, line), "IMAP APPEND Header-Timeout");
    check_append_io(session, co_await imap_flush_with_timeout(session), "IMAP APPEND Flush-Timeout");
    imap_begin_response(session);
    auto invited = await_continuation(session);
    co_await std::move(invited);
    // From here on the server may store the message: a failure is never retried.
    pooled.repeat_unsafe = true;
    check_append_io(session, co_await imap_write_with_timeout(session, message), "IMAP APPEND Body-Timeout");
    check_append_io(session, co_await imap_write_with_timeout(session, "\r\n"), "IMAP APPEND CRLF-Timeout");
    check_append_io(session, co_await imap_flush_with_timeout(session), "IMAP APPEND Flush-Timeout");
    imap_begin_response(session);
    auto completed = await_append_completion(session, tag);
    uid = co_await std::move(completed);
  };
  auto run = with_pooled_imap_session(account, password, std::move(body));
  co_await std::move(run);
  co_return uid;
}

Task<ImapRenamed> imap_rename_folder(const Account& account, const SecretString& password, std::string old_name,
                                     std::function<std::string(const std::string& separator)> new_name) {
  ImapRenamed renamed;
  auto body = [&](PooledImapSession& pooled) -> Task<void> {
    auto ask = imap_hierarchy_separator(pooled.session);
    renamed.separator = co_await std::move(ask);
    renamed.remote_id = encode_imap_utf7(new_name(renamed.separator));
    const std::string command = "RENAME " + quoted_mailbox(old_name) + " " + quoted_mailbox(renamed.remote_id);
    auto rename = send(pooled.session, command);
    co_await std::move(rename);
    forget_selection_under(pooled, old_name, renamed.separator);
  };
  auto run = with_pooled_imap_session(account, password, std::move(body));
  co_await std::move(run);
  co_return renamed;
}

Task<void> imap_delete_folder(const Account& account, const SecretString& password, std::string remote_id) {
  auto body = [&remote_id](PooledImapSession& pooled) -> Task<void> {
    const std::string command = "DELETE " + quoted_mailbox(remote_id);
    auto remove = send(pooled.session, command);
    co_await std::move(remove);
    if (pooled.selected_mailbox == remote_id) pooled.selected_mailbox.reset();
  };
  auto run = with_pooled_imap_session(account, password, std::move(body));
  co_await std::move(run);
}

}  // namespace bv
