// The front end's guarded proxy to the maker's server.
#pragma once

#include "app/command_table.h"

namespace bv {

Task<Json> bv_api_request_command(CommandContext& ctx);

}  // namespace bv
