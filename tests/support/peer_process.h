// The server process of a test peer: started with fork and exec, its output in a
// file, told to die with the test process, waited for until it is ready, and stopped
// with SIGTERM (waiting for it to be gone) when asked or when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bv::test {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  // Runs `argv` (argv[0] looked up on PATH) and polls `ready` every 20 ms; false when
  // the program exits first or `limit` passes (it is stopped then).
  bool start(const std::vector<std::string>& argv, const std::filesystem::path& output,
             const std::function<bool()>& ready, std::chrono::seconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace bv::test
