#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "base/error.h"
#include "storage/disable_encryption.h"
#include "storage/enable_encryption.h"
#include "storage/encryption_status.h"
#include "storage/encryption_switch.h"
#include "storage/unlock.h"
#include "support/error_message.h"
#include "support/file_credential_store.h"
#include "support/switch_installation.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

namespace fs = std::filesystem;

// Where the probe stops a run, and how: the process ends at once (as by kill -9), or
// the step fails with an error.
std::string g_stop_at;
bool g_crash = false;

void stop_probe(std::string_view step) {
  if (step != g_stop_at) return;
  if (g_crash) ::raise(SIGKILL);
  fail("injected failure after {}", step);
}

enum class Direction { enable, disable };

struct Step {
  const char* name;
  bool encrypted_after_crash;  // the mode a crash at this point ends in
  bool can_fail;               // a real step that may fail follows this point
};

// Every step boundary of both runs, in order.
constexpr Step kEnableSteps[] = {
    {"enable:header-written", false, true}, {"enable:copied", false, true},         {"enable:moved", true, true},
    {"enable:reopened", true, true},        {"enable:switched", true, false},       {"enable:plain-destroyed", true, false},
    {"enable:vault-retired", true, false},
};
constexpr Step kDisableSteps[] = {
    {"disable:plain-created", true, true}, {"disable:copied", true, true},    {"disable:blobs-written", true, true},
    {"disable:rows-updated", true, true},  {"disable:vault-sealed", true, true}, {"disable:switched", false, false},
    {"disable:encrypted-destroyed", false, false},
};

// A data directory and its credential store, copied from a template per run.
struct Profile {
  test::TempDir root;
  fs::path data() const { return root.path() / "data"; }
  std::shared_ptr<CredentialStore> credentials() const {
    return std::make_shared<test::FileCredentialStore>(root.path() / "credentials");
  }
};

void copy_profile(const Profile& from, const Profile& to) {
  fs::copy(from.root.path(), to.root.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

EncryptionStatus run(Direction direction, test::Installation& inst) {
  SecretString password(std::string(test::kSwitchPassword));
  return direction == Direction::enable ? run_enable_encryption(std::move(password), *inst.db, *inst.vault)
                                        : run_disable_encryption(std::move(password), *inst.db, *inst.vault);
}

class EncryptionSwitchCrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = new Profile;
    test::seed_plain_installation(plain_->data(), plain_->credentials());
    encrypted_ = new Profile;
    copy_profile(*plain_, *encrypted_);
    test::Installation inst = test::start_installation(encrypted_->data(), encrypted_->credentials());
    test::enable_with_cheap_header(inst);
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete encrypted_;
  }
  void TearDown() override { detail::set_switch_step_probe(nullptr); }

  static const Profile& source(Direction direction) { return direction == Direction::enable ? *plain_ : *encrypted_; }

  // Starts the profile as start-up does and unlocks it when locked.
  static test::Installation start_unlocked(const Profile& profile) {
    test::Installation inst = test::start_installation(profile.data(), profile.credentials());
    if (inst.db->locked.load()) run_unlock(test::kSwitchPassword, *inst.db, *inst.vault);
    return inst;
  }

  // After the restart: one mode, everything in it, and the next switch still works.
  static void expect_consistent_after_restart(const Profile& profile, bool encrypted) {
    auto creds = profile.credentials();
    test::Installation inst = test::start_installation(profile.data(), creds);
    EXPECT_EQ(inst.db->encryption_enabled.load(), encrypted);
    test::expect_installation_intact(inst, *creds);
    EXPECT_EQ(run(encrypted ? Direction::disable : Direction::enable, inst).enabled, !encrypted);
    test::expect_installation_intact(inst, *creds);
  }

  static Profile* plain_;
  static Profile* encrypted_;
};

Profile* EncryptionSwitchCrashTest::plain_ = nullptr;
Profile* EncryptionSwitchCrashTest::encrypted_ = nullptr;

TEST_F(EncryptionSwitchCrashTest, AKillAtAnyStepEndsInOneModeWithEverythingIntact) {
  for (const Direction direction : {Direction::enable, Direction::disable}) {
    for (const Step& step : direction == Direction::enable ? std::span(kEnableSteps) : std::span(kDisableSteps)) {
      SCOPED_TRACE(step.name);
      Profile profile;
      copy_profile(source(direction), profile);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        try {
          test::Installation inst = start_unlocked(profile);
          g_stop_at = step.name;
          g_crash = true;
          detail::set_switch_step_probe(&stop_probe);
          run(direction, inst);
          ::_exit(3);  // the step was never reached
        } catch (...) {
          ::_exit(4);
        }
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run ended on its own, status " << status;
      expect_consistent_after_restart(profile, step.encrypted_after_crash);
    }
  }
}

TEST_F(EncryptionSwitchCrashTest, AFailureAtAnyStepLeavesTheRunningModeWhole) {
  for (const Direction direction : {Direction::enable, Direction::disable}) {
    for (const Step& step : direction == Direction::enable ? std::span(kEnableSteps) : std::span(kDisableSteps)) {
      if (!step.can_fail) continue;
      SCOPED_TRACE(step.name);
      Profile profile;
      copy_profile(source(direction), profile);
      auto creds = profile.credentials();
      {
        test::Installation inst = start_unlocked(profile);
        g_stop_at = step.name;
        g_crash = false;
        detail::set_switch_step_probe(&stop_probe);
        EXPECT_EQ(test::error_message_of([&] { run(direction, inst); }), "injected failure after " + g_stop_at);
        detail::set_switch_step_probe(nullptr);
        EXPECT_EQ(inst.db->encryption_enabled.load(), direction == Direction::disable);
        test::expect_installation_intact(inst, *creds);
      }
      expect_consistent_after_restart(profile, direction == Direction::disable);
    }
  }
}

}  // namespace
}  // namespace bv
