#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "app/single_instance.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

TEST(SingleInstanceTest, SocketPlace) {
  {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(single_instance_socket_path("/data/x"), "/run/user/1000/de.brivant.brivant.desktop.sock");
  }
  for (const char* unusable : {"", "relative/dir"}) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", unusable);
    EXPECT_EQ(single_instance_socket_path("/data/x"), "/data/x/instance.sock");
  }
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(single_instance_socket_path("/data/x"), "/data/x/instance.sock");
}

TEST(SingleInstanceTest, LaterStartHandsItsCommandLineToTheFirst) {
  test::TempDir dir;
  const auto socket = dir / "data" / "instance.sock";
  auto first = claim_single_instance(socket, {{"brivant-desktop", "mailto:first@x"}, "/"});
  ASSERT_TRUE(first.first);
  ASSERT_TRUE(first.guard);
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::promise<ForwardedStart> received;
  first.guard->listen([&received](ForwardedStart s) { received.set_value(std::move(s)); });
  // Arguments are bytes: spaces, an empty one and invalid UTF-8 arrive unchanged.
  const ForwardedStart later{{"/usr/bin/brivant-desktop", "mailto:a b@x", "", "\xFF\xFE"}, "/home/u/some dir"};
  auto second = claim_single_instance(socket, later);
  EXPECT_FALSE(second.first);
  EXPECT_FALSE(second.guard);
  auto got = received.get_future().get();
  EXPECT_EQ(got.args, later.args);
  EXPECT_EQ(got.cwd, later.cwd);

  // Once the first has gone, the next start is the first again.
  first.guard.reset();
  EXPECT_NE(::access(socket.c_str(), F_OK), 0);
  auto third = claim_single_instance(socket, {{"brivant-desktop"}, "/"});
  EXPECT_TRUE(third.first);
  EXPECT_TRUE(third.guard);
}

TEST(SingleInstanceTest, SocketLeftByACrashedRunIsReplaced) {
  test::TempDir dir;
  const auto socket = dir / "instance.sock";
  {
    // A bound socket nobody listens on any more, as a killed process leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = claim_single_instance(socket, {{"brivant-desktop"}, "/"});
  ASSERT_TRUE(first.first);
  ASSERT_TRUE(first.guard);
  std::promise<std::vector<std::string>> received;
  first.guard->listen([&received](ForwardedStart s) { received.set_value(std::move(s.args)); });
  EXPECT_FALSE(claim_single_instance(socket, {{"brivant-desktop", "again"}, "/"}).first);
  EXPECT_EQ(received.get_future().get(), (std::vector<std::string>{"brivant-desktop", "again"}));
}

TEST(SingleInstanceTest, StartsWaitingBeforeListeningAreDelivered) {
  test::TempDir dir;
  const auto socket = dir / "instance.sock";
  auto first = claim_single_instance(socket, {{"brivant-desktop"}, "/"});
  ASSERT_TRUE(first.guard);
  // The later start connects while the first is still setting up.
  auto later = std::async(std::launch::async, [&] { return claim_single_instance(socket, {{"p", "early"}, "/"}).first; });
  std::promise<std::vector<std::string>> received;
  first.guard->listen([&received](ForwardedStart s) { received.set_value(std::move(s.args)); });
  EXPECT_FALSE(later.get());
  EXPECT_EQ(received.get_future().get(), (std::vector<std::string>{"p", "early"}));
}

TEST(SingleInstanceTest, UnusablePlaceRunsUnguarded) {
  test::TempDir dir;
  const auto blocker = dir / "file";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
  auto claim = claim_single_instance(blocker / "instance.sock", {{"brivant-desktop"}, "/"});
  EXPECT_TRUE(claim.first);
  EXPECT_FALSE(claim.guard);
  auto too_long = claim_single_instance(dir / std::string(200, 'x') / "instance.sock", {{"brivant-desktop"}, "/"});
  EXPECT_TRUE(too_long.first);
  EXPECT_FALSE(too_long.guard);
}

}  // namespace
}  // namespace bv
