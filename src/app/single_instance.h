// One running instance per user session. The first start holds a lock file for its
// whole life and listens on a private Unix socket beside it; a later start hands its
// command line and working directory over that socket and ends. The lock, not the
// socket file, decides who is first, so a socket left by a crashed run never passes
// for a live instance. Only starts of the same user are accepted.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bv {

struct ForwardedStart {
  std::vector<std::string> args;  // the later start's argv, program path first
  std::string cwd;
};

// $XDG_RUNTIME_DIR/<identifier>.sock when XDG_RUNTIME_DIR is an absolute path, else
// "instance.sock" in the data directory.
std::filesystem::path single_instance_socket_path(const std::filesystem::path& data_dir);

class SingleInstanceGuard {
 public:
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Hands every later start to `on_start`, on a thread of the guard's own, from now
  // until the guard goes (starts that arrived earlier wait in the socket's queue).
  // Each later start is answered once `on_start` has returned. Call once.
  void listen(std::function<void(ForwardedStart)> on_start);

  struct Impl;
  explicit SingleInstanceGuard(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct InstanceClaim {
  // False: another instance runs and has taken `start`; this process should end.
  bool first = true;
  // The first instance's guard; null when no guard could be set up (the start then
  // runs unguarded, and says so in the log).
  std::unique_ptr<SingleInstanceGuard> guard;
};

// Becomes the first instance, or forwards `start` to the running one. Throws
// bv::Error when another instance holds the lock but does not take the start.
InstanceClaim claim_single_instance(const std::filesystem::path& socket_path, const ForwardedStart& start);

}  // namespace bv
