#include "jmap/jmap_sync.h"

#include "base/error.h"

namespace bv {

Task<std::int64_t> jmap_sync_mail(HttpSessionPool&, DatabaseState&, VaultStore&, const Account&,
                                  const SecretString&) {
  fail_text("not available yet: jmap_sync_mail");
  co_return 0;
}

}  // namespace bv
