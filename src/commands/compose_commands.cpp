#include "commands/compose_commands.h"

#include "app/app_state.h"
#include "app/events.h"
#include "app/ui_language.h"
#include "app/window_contexts.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "mail/drafts.h"
#include "mail/message_edits.h"
#include "server_api/api_request.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "store/accounts.h"
#include "store/compose_attachments.h"
#include "store/compose_request.h"
#include "store/message_detail.h"
#include "store/outbox.h"
#include "sync/quick_reply.h"
#include "sync/send_pipeline.h"

namespace bv {
namespace {

constexpr TextPair kAccountNotFoundText{"Konto nicht gefunden", "Account not found"};
constexpr TextPair kNoCredentialsText{"Keine Zugangsdaten gespeichert", "No credentials saved"};
constexpr TextPair kScheduledNeedsServerText{
    "Zeitversetzter Versand benötigt eine Online-Verbindung zum brivant Server.",
    "Scheduled sending requires an online connection to the brivant server."};
constexpr TextPair kScheduledCryptoText{
    "Zeitversetzter Versand ist für signierte oder verschlüsselte Nachrichten nicht möglich.",
    "Scheduled sending is not available for signed or encrypted messages."};

Task<AppSettings> settings_of(const std::shared_ptr<DatabaseState>& db) {
  auto read = [db] { return settings_or_defaults(*db); };
  co_return co_await await_task_result("load_app_settings", std::move(read));
}

Task<std::optional<SecretString>> account_secret(const std::shared_ptr<AppState>& state, std::string account_id) {
  auto read = [vault = state->vault, account_id = std::move(account_id)] {
    return read_vault_secret(*vault, account_id);
  };
  co_return co_await await_task_result("read_vault_secret", std::move(read));
}

Json json_list(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& entry : list) out.push_back(entry);
  return out;
}

Json attachments_json(const ComposeRequest& req) {
  return parse_json_strict(compose_attachments_to_json(req.attachments));
}

// The keys both server bodies begin with: the recipient lists (as JSON arrays for a
// draft, joined texts for a send), the texts, In-Reply-To and the attachments.
Json server_body(const ComposeRequest& req, bool joined_lists) {
  const auto list = [joined_lists](const std::vector<std::string>& l) {
    return joined_lists ? Json(join_recipient_list(l)) : json_list(l);
  };
  Json body = Json::object();
  body["to"] = list(req.to);
  body["cc"] = list(req.cc);
  body["bcc"] = list(req.bcc);
  body["subject"] = req.subject;
  body["htmlBody"] = req.html_body;
  body["textBody"] = req.text_body;
  body["inReplyTo"] = json_or_null(req.in_reply_to);
  body["attachments"] = attachments_json(req);
  return body;
}

Json draft_body(const ComposeRequest& req, const std::optional<std::string>& replace) {
  Json body = server_body(req, false);
  body["fromAddress"] = json_or_null(req.from_alias);
  if (replace) body["draftMessageIdToReplace"] = *replace;
  return body;
}

// The scheduled road sends the alias as given and the time; the alias road the
// trimmed alias and no time.
Json send_body(const ComposeRequest& req, const std::optional<std::string>& from, const std::optional<std::string>& when) {
  Json body = server_body(req, true);
  body["fromAddress"] = json_or_null(from);
  if (when) body["scheduledSendUtc"] = *when;
  return body;
}

// The draft id the server gave: the first of these keys that is present decides,
// and only a non-empty text counts.
std::optional<std::string> server_draft_id(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  for (const char* key : {"messageId", "draftMessageId", "id"}) {
    const auto it = answer.find(key);
    if (it == answer.end()) continue;
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode_whitespace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// POST of `body` to the account's server; the secret goes when the request ends.
Task<Json> post_to_server(const std::shared_ptr<AppState>& state, const Account& account, SecretString secret,
                          std::string_view path, Json body) {
  const std::optional<Json> payload = std::move(body);
  auto request = api_request(*state->http_pool, account, secret, "POST", path, payload);
  co_return co_await std::move(request);
}

// The server's copy of a draft: any failure is dropped and the draft stays local.
Task<std::optional<std::string>> offer_draft_to_server(const std::shared_ptr<AppState>& state, const Account& account,
                                                       const ComposeRequest& req,
                                                       const std::optional<std::string>& replace) {
  try {
    auto reading = account_secret(state, account.id);
    std::optional<SecretString> secret = co_await std::move(reading);
    if (!secret) co_return std::nullopt;
    auto posting = post_to_server(state, account, std::move(*secret), "/api/mail/drafts", draft_body(req, replace));
    const Json answer = co_await std::move(posting);
    co_return server_draft_id(answer);
  } catch (const Error&) {
    co_return std::nullopt;
  }
}

Task<std::string> save_draft(const CommandContext& ctx, const ComposeRequest& req, const Account& account, bool german) {
  auto state = ctx.state;
  // Checked before anything is offered or stored: a draft never loses a file silently.
  auto decode = [&req, german] { return draft_attachment_parts(req.attachments, german); };
  std::vector<AttachmentPart> parts = co_await await_task_result("draft_attachment_parts", std::move(decode));

  const std::optional<std::string> replaced = trimmed_nonempty(req.draft_message_id);
  std::optional<std::string> replace_remote;
  if (replaced) {
    auto find = [db = state->db, id = *replaced] { return find_replaced_draft(*db, id); };
    const std::optional<ReplacedDraft> found = co_await await_task_result("find_replaced_draft", std::move(find));
    if (found) replace_remote = draft_id_to_replace(found->remote_uid);
  }

  std::optional<std::string> server_id;
  if (account.kind == AccountKind::brivant) {
    auto reading = settings_of(state->db);
    if (!(co_await std::move(reading)).offline_mode) {
      auto offering = offer_draft_to_server(state, account, req, replace_remote);
      server_id = co_await std::move(offering);
    }
  }
  const std::string draft_id = server_id ? *server_id : "local-draft-" + new_uuid_v4();
  auto store = [db = state->db, &req, &account, draft_id, replaced, &parts, german] {
    return store_local_draft(*db, req, account, draft_id, replaced, std::move(parts), german);
  };
  const std::string stored = co_await await_task_result("store_local_draft", std::move(store));
  emit_event(ctx.app->shell(), "mail:updated");
  co_return "draft:" + stored;
}

// After the item was queued: offline it waits; otherwise one flush, and the answer
// tells whether the item has left the outbox.
Task<std::string> flush_queued_item(const CommandContext& ctx, const std::string& item_id) {
  auto state = ctx.state;
  auto reading = settings_of(state->db);
  if ((co_await std::move(reading)).offline_mode) {
    emit_event(ctx.app->shell(), "mail:updated");
    co_return "queued:" + item_id;
  }
  auto flushing = flush_outbox(ctx.app, state->db, state->vault, state->http_pool);
  co_await std::move(flushing);
  emit_event(ctx.app->shell(), "mail:updated");
  bool still_queued = true;
  try {
    auto look = [db = state->db, item_id] { return outbox_item_exists(*db, item_id); };
    still_queued = co_await await_task_result("outbox_item_exists", std::move(look));
  } catch (const Error&) {
  }
  co_return (still_queued ? "queued:" : "sent:") + item_id;
}

Task<std::string> queue_and_flush(const CommandContext& ctx, const ComposeRequest& req) {
  auto queue = [db = ctx.state->db, &req] { return queue_outbox_item(*db, req); };
  const OutboxItem item = co_await await_task_result("queue_outbox_item", std::move(queue));
  auto removing = remove_replaced_draft(ctx.state, req.draft_message_id);
  co_await std::move(removing);
  emit_outbox_updated(ctx.app->shell(), 0);
  auto flushing = flush_queued_item(ctx, item.id);
  co_return co_await std::move(flushing);
}

Task<std::string> submit_compose_request(const CommandContext& ctx, const ComposeRequest& req) {
  auto state = ctx.state;
  const bool german = ui_is_german(*state->db);
  auto load = [db = state->db, id = req.account_id] { return load_account(*db, id); };
  const std::optional<Account> account = co_await await_task_result("load_account", std::move(load));
  if (!account) fail_text(pick_text(german, kAccountNotFoundText));

  if (req.save_as_draft) {
    auto saving = save_draft(ctx, req, *account, german);
    co_return co_await std::move(saving);
  }

  const bool server_account = account->kind == AccountKind::brivant;
  const bool crypto = crypto_requested(req.crypto);
  if (const auto when = trimmed_nonempty(req.scheduled_send_utc)) {
    // Signed or encrypted mail is made on this machine and leaves through the queue at
    // once; only the maker's server sends later, and anywhere else the mail would leave
    // now, against the user's choice.
    if (crypto) fail_text(pick_text(german, kScheduledCryptoText));
    if (!server_account) fail_text(pick_text(german, kScheduledNeedsServerText));
    auto reading = settings_of(state->db);
    if ((co_await std::move(reading)).offline_mode) fail_text(pick_text(german, kScheduledNeedsServerText));
    auto secret_reading = account_secret(state, account->id);
    std::optional<SecretString> secret = co_await std::move(secret_reading);
    if (!secret) fail_text(pick_text(german, kNoCredentialsText));
    auto posting = post_to_server(state, *account, std::move(*secret), "/api/mail/send",
                                  send_body(req, req.from_alias, *when));
    co_await std::move(posting);
    auto removing = remove_replaced_draft(state, req.draft_message_id);
    co_await std::move(removing);
    emit_event(ctx.app->shell(), "mail:updated");
    co_return "scheduled:" + *when;
  }

  const auto alias = trimmed_nonempty(req.from_alias);
  if (alias && !crypto && server_account && !ascii_iequals(*alias, account->email)) {
    auto reading = settings_of(state->db);
    if (!(co_await std::move(reading)).offline_mode) {
      std::optional<SecretString> secret;
      try {
        auto secret_reading = account_secret(state, account->id);
        secret = co_await std::move(secret_reading);
      } catch (const Error&) {
      }
      if (secret) {
        auto posting = post_to_server(state, *account, std::move(*secret), "/api/mail/send",
                                      send_body(req, *alias, std::nullopt));
        co_await std::move(posting);
        auto removing = remove_replaced_draft(state, req.draft_message_id);
        co_await std::move(removing);
        emit_event(ctx.app->shell(), "mail:updated");
        co_return std::string("sent:alias");
      }
    }
  }

  auto queueing = queue_and_flush(ctx, req);
  co_return co_await std::move(queueing);
}

}  // namespace

Task<Json> pick_compose_attachments_command(CommandContext& ctx) {
  const bool german = ui_is_german(*ctx.state->db);
  auto app = ctx.app;
  auto pick = [app, german] { return compose_attachments_to_json(pick_compose_attachment_files(app->shell(), german)); };
  auto task = await_task_result("pick_compose_attachments", std::move(pick));
  const std::string text = co_await std::move(task);
  co_return Json::parse(text);
}

Task<Json> send_or_queue_email_command(CommandContext& ctx) {
  const ComposeRequest& req = ctx.args.record<ComposeRequest>("req");
  auto submitting = submit_compose_request(ctx, req);
  co_return Json(co_await std::move(submitting));
}

Task<Json> send_reader_quick_reply_command(CommandContext& ctx) {
  auto state = ctx.state;
  const bool german = ui_is_german(*state->db);
  const std::string text = checked_quick_reply_text(ctx.args.text("textBody"), german);
  auto load = [db = state->db, id = ctx.args.text("messageId")] { return load_message_detail(*db, id); };
  const std::optional<MessageDetail> message = co_await await_task_result("load_message_detail", std::move(load));
  if (!message) fail_text(pick_text(german, kMessageNotFoundText));
  const ComposeRequest reply = quick_reply_request(*message, text, german);

  auto queue = [db = state->db, &reply] { return queue_outbox_item(*db, reply); };
  const OutboxItem item = co_await await_task_result("queue_outbox_item", std::move(queue));
  emit_outbox_updated(ctx.app->shell(), 0);
  auto flushing = flush_queued_item(ctx, item.id);
  co_return Json(co_await std::move(flushing));
}

}  // namespace bv
