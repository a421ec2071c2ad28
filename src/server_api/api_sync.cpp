#include "server_api/api_sync.h"

#include "base/error.h"

namespace bv {

Task<std::int64_t> api_sync_account(HttpSessionPool&, DatabaseState&, VaultStore&, const Account&,
                                    const SecretString&) {
  fail_text("not available yet: api_sync_account");
  co_return 0;
}

}  // namespace bv
