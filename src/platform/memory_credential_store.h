// An in-process credential store for tests: entries in a map, and switches that make
// it behave like a store that is locked or gone, or that refuses writes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace bv {

class MemoryCredentialStore final : public CredentialStore {
 public:
  CredentialRead read(std::string_view name) override;
  bool write(std::string_view name, std::string_view secret) override;
  CredentialStatus remove(std::string_view name) override;

  // While unavailable every call answers unavailable and changes nothing.
  void set_available(bool available);
  // While refusing writes, write() fails and nothing is stored.
  void set_refuse_writes(bool refuse);
  // Direct access for test set-up and checks.
  std::optional<std::string> entry(std::string_view name) const;
  void set_entry(std::string_view name, std::string_view secret);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  bool available_ = true;
  bool refuse_writes_ = false;
};

}  // namespace bv
