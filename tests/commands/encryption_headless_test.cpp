#include <gtest/gtest.h>

#include "app/app_identity.h"
#include "platform/memory_credential_store.h"
#include "storage/encryption_status.h"
#include "support/headless_session.h"
#include "support/switch_installation.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNewPassword = "Noch sicherer 2!";

// Each call answers the status and announces the same record with "encryption:changed".
void expect_status_reply(const test::HeadlessSession& session, std::size_t events_before, const Json& reply,
                         bool enabled, bool locked) {
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const Json& status = reply["ok"];
  EXPECT_EQ(status["enabled"], enabled) << status.dump();
  EXPECT_EQ(status["locked"], locked) << status.dump();
  EXPECT_EQ(status["algorithm"], kEncryptionAlgorithmText);
  EXPECT_EQ(status["kdf"], kEncryptionKdfText);
  EXPECT_EQ(status["autoLockMinutes"], 7);
  std::vector<Json> announced;
  for (std::size_t i = events_before; i < session.events().size(); ++i) {
    if (session.events()[i]["event"] == "encryption:changed") announced.push_back(session.events()[i]["payload"]);
  }
  EXPECT_EQ(announced, std::vector<Json>{status});
}

TEST(EncryptionHeadlessTest, EnableLockUnlockChangePasswordDisableThroughTheHost) {
  test::TempDir xdg;
  const fs::path data = xdg.path() / std::string(kAppIdentifier);
  // The host finds no credential store (no session bus): every secret is in the vault file.
  test::seed_plain_installation(data, nullptr);

  test::HeadlessSession session({{"XDG_DATA_HOME", xdg.path().string()}});
  const auto step = [&](std::string_view command, const Json& args, bool enabled, bool locked) {
    SCOPED_TRACE(command);
    const std::size_t before = session.events().size();
    const Json reply = session.call(command, args);
    expect_status_reply(session, before, reply, enabled, locked);
  };
  const std::string password(test::kSwitchPassword);
  const std::string new_password(kNewPassword);
  step("enable_local_encryption", {{"password", password}}, true, false);
  EXPECT_FALSE(fs::exists(data / "brivant-desktop.db"));
  EXPECT_FALSE(fs::exists(data / ".vault.key"));
  step("lock_local_encryption", Json::object(), true, true);
  step("unlock_local_encryption", {{"password", password}}, true, false);
  step("change_local_encryption_password", {{"currentPassword", password}, {"newPassword", new_password}}, true,
       false);
  EXPECT_EQ(session.call("disable_local_encryption", {{"currentPassword", password}})["err"],
            "Falsches Master-Passwort oder beschädigte Datenbank.")
      << "the old password no longer opens it";
  step("disable_local_encryption", {{"currentPassword", new_password}}, false, false);
  EXPECT_EQ(session.finish(), 0);

  MemoryCredentialStore unused;
  test::Installation restarted = test::start_installation(data, nullptr);
  EXPECT_FALSE(restarted.db->locked.load());
  test::expect_installation_intact(restarted, unused);
}

}  // namespace
}  // namespace bv
