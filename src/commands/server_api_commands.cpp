#include "commands/server_api_commands.h"

#include "server_api/api_proxy.h"

namespace bv {

Task<Json> bv_api_request_command(CommandContext& ctx) {
  co_return co_await proxy_api_request(*ctx.state, ctx.window_label, ctx.args.text("accountId"),
                                       ctx.args.text("method"), ctx.args.text("path"), ctx.args.opt_json("body"));
}

}  // namespace bv
