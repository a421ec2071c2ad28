#include "commands/compose_commands.h"

#include "app/app_state.h"
#include "app/events.h"
#include "app/settings.h"
#include "app/ui_language.h"
#include "app/window_contexts.h"
#include "mail/compose_attachments.h"
#include "mail/message_detail.h"
#include "storage/db.h"
#include "sync/outbox.h"
#include "sync/quick_reply.h"
#include "sync/send_pipeline.h"

namespace bv {
namespace {

Task<AppSettings> settings_of(const std::shared_ptr<DatabaseState>& db) {
  auto read = [db] { return settings_or_defaults(*db); };
  co_return co_await await_task_result("load_app_settings", std::move(read));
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

}  // namespace

Task<Json> pick_compose_attachments_command(CommandContext& ctx) {
  const bool german = ui_is_german(*ctx.state->db);
  auto app = ctx.app;
  auto pick = [app, german] { return compose_attachments_to_json(pick_compose_attachment_files(app->shell(), german)); };
  auto task = await_task_result("pick_compose_attachments", std::move(pick));
  const std::string text = co_await std::move(task);
  co_return Json::parse(text);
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
