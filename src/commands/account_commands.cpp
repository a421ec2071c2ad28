#include "commands/account_commands.h"

#include "app/app_state.h"
#include "mail/accounts.h"
#include "mail/add_account.h"
#include "mail/autodiscover.h"

namespace bv {

Task<Json> add_account_command(CommandContext& ctx) {
  if (!ctx.state->vault || !ctx.state->http_pool) fail_text("the vault or the HTTP clients are not set up");
  // No synchronisation engine yet: the new account waits for the first sync pass.
  AddAccountServices services{ctx.app, ctx.state->db, ctx.state->vault, ctx.state->http_pool, {}, {}};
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
