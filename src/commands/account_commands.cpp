#include "commands/account_commands.h"

#include "app/app_state.h"
#include "mail/accounts.h"
#include "mail/add_account.h"
#include "mail/autodiscover.h"
#include "sync/account_sync.h"

namespace bv {

Task<Json> add_account_command(CommandContext& ctx) {
  if (!ctx.state->vault || !ctx.state->http_pool) fail_text("the vault or the HTTP clients are not set up");
  // The new account's first synchronisation runs detached; its progress arrives as events.
  AccountSyncServices sync{ctx.app, ctx.state->db, ctx.state->vault, ctx.state->http_pool};
  auto start_sync = [sync](const std::string& account_id) {
    spawn_detached(account_sync_task(sync, account_id), "account_sync_task");
  };
  AddAccountServices services{ctx.app, ctx.state->db, ctx.state->vault, ctx.state->http_pool, start_sync, {}};
  auto task = add_account(std::move(services), ctx.args.record<AccountInput>("input"));
  const Account account = co_await std::move(task);
  co_return account_to_json(account);
}

Task<Json> discover_account_command(CommandContext& ctx) {
  auto task = discover_account_settings(ctx.args.text("emailOrHost"));
  const DiscoveryResult result = co_await std::move(task);
  co_return discovery_result_to_json(result);
}

}  // namespace bv
