// A complete installation for the tests of switching local encryption on and off: a
// plain database opened as start-up opens it, holding accounts, messages, an own and
// a correspondent's key, attachments kept in a row, in a plain file and nowhere, and
// secrets both in the credential store and in the vault file. The checks read every
// one of them back from wherever the mode keeps it now.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"
#include "storage/db.h"
#include "storage/vault.h"

namespace bv::test {

inline constexpr std::string_view kSwitchPassword = "Sicheres Passwort 1";

struct Installation {
  std::shared_ptr<DatabaseState> db;
  std::shared_ptr<VaultStore> vault;
};

// As start-up opens the data directory: the database state, then the vault.
Installation start_installation(const std::filesystem::path& dir, std::shared_ptr<CredentialStore> creds);

// Creates the plain installation in an empty directory and returns it running; with
// null `creds` every secret lives in the vault file.
Installation seed_plain_installation(const std::filesystem::path& dir, std::shared_ptr<CredentialStore> creds);

// Switches the running installation on with the real run, then wraps its database
// key again under the cheapest Argon2id parameters, so that unlocking and disabling
// it cost next to nothing.
void enable_with_cheap_header(Installation& inst, std::string_view password = kSwitchPassword);

// The secrets the vault must give back, by name.
const std::map<std::string, std::string>& expected_secrets();
// The attachment contents, by attachment id.
const std::map<std::string, std::string>& expected_attachments();

// Every attachment content of the running installation, read from the row, its plain
// file or its sealed file.
std::map<std::string, std::string> attachment_contents(Installation& inst);

// Whether anything (a link included) has this name.
bool path_present(const std::filesystem::path& path);
// The regular files below `dir` whose name ends in `extension` (".bin").
std::vector<std::filesystem::path> files_with_extension(const std::filesystem::path& dir, std::string_view extension);

// Checks a running installation: the files match its one mode, and, after an unlock
// when it is locked, every message, attachment and secret is there; in the encrypted
// mode no local vault key and no carried credential-store entry remains.
void expect_installation_intact(Installation& inst, CredentialStore& creds, std::string_view password = kSwitchPassword);

}  // namespace bv::test
