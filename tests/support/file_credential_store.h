// A credential store kept as one file per entry in a folder, for tests whose
// processes end abruptly: what a killed process wrote or deleted is what the next one
// finds, as with the system's store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace bv::test {

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path dir);

  CredentialRead read(std::string_view name) override;
  bool write(std::string_view name, std::string_view secret) override;
  CredentialStatus remove(std::string_view name) override;

  std::optional<std::string> entry(std::string_view name) const;
  std::size_t size() const;

 private:
  std::filesystem::path file_of(std::string_view name) const;
  std::filesystem::path dir_;
};

}  // namespace bv::test
