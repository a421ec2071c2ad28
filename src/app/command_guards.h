// Runs the window guard and the vault guard of a command in the order its table row
// gives. Rules that need the command's own data (reader scopes, server accounts)
// run inside the handler after these.
#pragma once

namespace bv {

struct CommandContext;

// Throws the first refusal's text as a bv::Error.
void apply_command_guards(CommandContext& ctx);

}  // namespace bv
