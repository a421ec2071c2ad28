#include "commands/chat_commands.h"

#include "app/app_state.h"
#include "app/badge_unread.h"
#include "app/tray.h"
#include "server_api/chat_cache.h"
#include "storage/db.h"

namespace bv {

Task<Json> bv_chat_cache_channels_command(CommandContext& ctx) {
  auto work = [db = ctx.state->db, account = ctx.args.text("accountId"), channels = ctx.args.json_list("channels")] {
    replace_chat_channels(*db, account, channels);
  };
  co_await await_task_result("bv_chat_cache_channels", std::move(work));
  refresh_unread_badge(ctx.app, ctx.state->db);
  co_return Json();
}

Task<Json> bv_chat_list_cached_channels_command(CommandContext& ctx) {
  auto work = [db = ctx.state->db, account = ctx.args.text("accountId")] {
    return list_cached_chat_channels(*db, account);
  };
  co_return co_await await_task_result("bv_chat_list_cached_channels", std::move(work));
}

Task<Json> bv_chat_cache_messages_command(CommandContext& ctx) {
  auto work = [db = ctx.state->db, account = ctx.args.text("accountId"), channel = ctx.args.text("channelId"),
               messages = ctx.args.json_list("messages")] { cache_chat_messages(*db, account, channel, messages); };
  co_await await_task_result("bv_chat_cache_messages", std::move(work));
  co_return Json();
}

Task<Json> bv_chat_list_cached_messages_command(CommandContext& ctx) {
  auto work = [db = ctx.state->db, account = ctx.args.text("accountId"), channel = ctx.args.text("channelId")] {
    return list_cached_chat_messages(*db, account, channel);
  };
  co_return co_await await_task_result("bv_chat_list_cached_messages", std::move(work));
}

Task<Json> bv_chat_total_unread_command(CommandContext& ctx) {
  // Locked is not an error here: the badge simply counts no chat.
  if (ctx.state->db->locked.load()) co_return Json(0);
  auto work = [db = ctx.state->db] { return chat_unread_total(*db); };
  co_return Json(co_await await_task_result("bv_chat_total_unread", std::move(work)));
}

}  // namespace bv
