#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/error.h"
#include "storage/vault.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

constexpr std::uint64_t kNames = 8;

std::string name_of(std::uint64_t k) { return "acc-" + std::to_string(k % kNames); }
// Each write carries its sequence number, so the survivor tells which write it was.
std::string value_of(std::uint64_t k) { return std::to_string(k) + ":" + std::string(200 + k % 300, 'v'); }
std::uint64_t sequence_in(const std::string& value) { return std::stoull(value.substr(0, value.find(':'))); }

// Writes secrets in a child until it is killed; one byte on `progress` after each
// write that returned.
[[noreturn]] void write_until_killed(VaultStore& store, std::uint64_t first, int progress) {
  try {
    for (std::uint64_t k = first;; ++k) {
      put_vault_secret(store, name_of(k), value_of(k));
      if (::write(progress, "w", 1) != 1) ::_exit(4);
    }
  } catch (...) {
    ::_exit(3);
  }
}

TEST(VaultCrashTest, KilledWritersAlwaysLeaveAReadableVaultWithEverySecret) {
  test::TempDir dir;
  // No credential store: every write rewrites vault.enc.json.
  VaultStore store(dir.path(), nullptr, false);
  std::vector<std::uint64_t> latest(kNames);
  for (std::uint64_t k = 0; k < kNames; ++k) {
    put_vault_secret(store, name_of(k), value_of(k));
    latest[k] = k;
  }
  std::uint64_t next = kNames;
  std::mt19937 random(12345);
  int interrupted = 0;
  for (int round = 0; round < 250; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      write_until_killed(store, next, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Let up to one write finish, then kill at a random point of a later one.
    const int wanted = static_cast<int>(random() % 2);
    int done = 0;
    char byte = 0;
    while (done < wanted && ::read(pipe_fds[0], &byte, 1) == 1) ++done;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;
    while (::read(pipe_fds[0], &byte, 1) == 1) ++done;
    ::close(pipe_fds[0]);

    // Writes next .. next+done-1 returned; write next+done may or may not have landed.
    const std::uint64_t in_flight = next + static_cast<std::uint64_t>(done);
    for (std::uint64_t k = next; k < in_flight; ++k) latest[k % kNames] = k;
    VaultStore reopened(dir.path(), nullptr, false);  // as after a restart
    for (std::uint64_t n = 0; n < kNames; ++n) {
      const auto secret = read_vault_secret(reopened, name_of(n));
      ASSERT_TRUE(secret) << name_of(n) << " lost";
      const std::uint64_t seq = sequence_in(secret->str());
      if (seq == in_flight && in_flight % kNames == n) {
        latest[n] = seq;
        ++interrupted;
      } else {
        ASSERT_EQ(seq, latest[n]) << name_of(n);
      }
      ASSERT_EQ(secret->str(), value_of(seq));
    }
    next = in_flight + 1;
  }
  RecordProperty("in_flight_writes_that_landed", interrupted);
}

}  // namespace
}  // namespace bv
