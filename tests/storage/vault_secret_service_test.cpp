#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/secret_service_store.h"
#include "storage/vault.h"
#include "support/scoped_env.h"
#include "support/secret_service_peer.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(VaultSecretServiceTest, KeyAndSmallSecretsLiveInTheKeyringLargerOnesInTheFile) {
  test::shared_secret_service();
  test::TempDir dir;
  const SecretServiceOptions options{"de.brivant.test.vault.cred", 20s};
  const std::string at_limit(1024, 'a');
  const std::string over_limit(1025, 'b');
  {
    VaultStore store(dir.path(), std::make_shared<SecretServiceStore>(options), false);
    EXPECT_TRUE(store.state.lock()->credential_store_used);
    put_vault_secret(store, "acc-1024", at_limit);
    put_vault_secret(store, "acc-1025", over_limit);
  }
  EXPECT_FALSE(fs::exists(dir / ".vault.key"));
  SecretServiceStore keyring(options);
  EXPECT_EQ(keyring.read(kVaultLocalKeyName).status, CredentialStatus::found);
  EXPECT_EQ(keyring.read("acc-1024").secret, at_limit);
  EXPECT_EQ(keyring.read("acc-1025").status, CredentialStatus::not_found);
  const auto file = load_vault_file(dir / "vault.enc.json");
  EXPECT_EQ(file.count("acc-1024"), 0u);
  EXPECT_EQ(file.count("acc-1025"), 1u);

  VaultStore again(dir.path(), std::make_shared<SecretServiceStore>(options), false);
  EXPECT_EQ(read_vault_secret(again, "acc-1024"), at_limit);
  EXPECT_EQ(read_vault_secret(again, "acc-1025"), over_limit);
}

TEST(VaultSecretServiceTest, WithoutSecretServiceTheKeyFileIsUsed) {
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  test::TempDir dir;
  const SecretServiceOptions options{"de.brivant.test.vault.none", 2s};
  {
    VaultStore store(dir.path(), std::make_shared<SecretServiceStore>(options), false);
    EXPECT_FALSE(store.state.lock()->credential_store_used);
    put_vault_secret(store, "acc", "pw");
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".vault.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  VaultStore again(dir.path(), std::make_shared<SecretServiceStore>(options), false);
  EXPECT_EQ(read_vault_secret(again, "acc"), "pw");
}

}  // namespace
}  // namespace bv
