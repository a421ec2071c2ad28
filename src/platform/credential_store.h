// The system's store for small named secrets of this application (the Secret Service
// on a Linux desktop). Every answer is exactly one of found, not found or unavailable,
// so callers never mistake a locked or silent store for a missing entry. Secrets are
// never logged.
#pragma once

#include <string_view>

#include "base/secret.h"

namespace bv {

enum class CredentialStatus { found, not_found, unavailable };

struct CredentialRead {
  CredentialStatus status = CredentialStatus::unavailable;
  SecretString secret;  // the stored bytes when found
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual CredentialRead read(std::string_view name) = 0;
  // True when the secret is stored (replacing any older one of that name).
  virtual bool write(std::string_view name, std::string_view secret) = 0;
  // found: it existed and is gone; not_found: there was none.
  virtual CredentialStatus remove(std::string_view name) = 0;
};

}  // namespace bv
