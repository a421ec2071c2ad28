#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/secret_service_store.h"
#include "support/scoped_env.h"
#include "support/secret_service_peer.h"

namespace bv {
namespace {

using namespace std::chrono_literals;

TEST(SecretServiceStoreTest, StoresReadsReplacesAndRemovesEntries) {
  test::shared_secret_service();
  SecretServiceStore store({"de.brivant.test.store.cred", 20s});

  EXPECT_EQ(store.read("account-1").status, CredentialStatus::not_found);
  ASSERT_TRUE(store.write("account-1", "pässwörd \"quoted\"\n"));
  auto got = store.read("account-1");
  ASSERT_EQ(got.status, CredentialStatus::found);
  EXPECT_EQ(got.secret, "pässwörd \"quoted\"\n");

  ASSERT_TRUE(store.write("account-1", "second"));
  EXPECT_EQ(store.read("account-1").secret, "second");

  // The same name under another service is another entry.
  SecretServiceStore other({"de.brivant.test.other.cred", 20s});
  EXPECT_EQ(other.read("account-1").status, CredentialStatus::not_found);

  EXPECT_EQ(store.remove("account-1"), CredentialStatus::found);
  EXPECT_EQ(store.remove("account-1"), CredentialStatus::not_found);
  EXPECT_EQ(store.read("account-1").status, CredentialStatus::not_found);
}

TEST(SecretServiceStoreTest, WithoutSessionBusItIsUnavailableAndStartsNone) {
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  SecretServiceStore store({"de.brivant.test.nobus.cred", 2s});
  EXPECT_EQ(store.read("x").status, CredentialStatus::unavailable);
  EXPECT_FALSE(store.write("x", "y"));
  EXPECT_EQ(store.remove("x"), CredentialStatus::unavailable);
}

// Runs in a fresh process: locking the keyring would spoil the shared peer, and a
// process can only ever use one session bus.
TEST(SecretServiceStoreTest, LockedKeyringIsUnavailableNotMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto locked_read = [] {
    test::SecretServicePeer peer;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", peer.bus_address().c_str(), 1);
    SecretServiceStore store({"de.brivant.test.locked.cred", 3s});
    if (!store.write("account-1", "secret")) return 2;
    peer.lock_keyring();
    // The entry exists but needs an unlock prompt that nobody answers.
    return store.read("account-1").status == CredentialStatus::unavailable ? 0 : 3;
  };
  EXPECT_EXIT(std::_Exit(locked_read()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bv
