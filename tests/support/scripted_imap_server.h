// A small IMAP server for protocol edge cases that a real server will not produce
// (odd greetings, floods of lines, stalls, oversized lines, dropped connections). Each
// accepted connection runs the test's script on its own thread with blocking I/O. It
// listens on 127.0.0.1 only, on a port the system picks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;

namespace bv::test {

class ScriptedImapServer;

// One accepted connection as the script sees it. Reads give up after 10 s, so a
// failing test cannot hang.
class ScriptedPeer {
 public:
  // Sends bytes as they are; false when the client has gone.
  bool send(std::string_view bytes);
  // One line with its line end, "" when the client closed (or after 10 s of silence).
  std::string read_line();
  // Server side of a TLS handshake over the connection; false when it fails.
  bool start_tls(const std::string& chain_file, const std::string& key_file);
  // Blocks until the server is being destroyed, reading nothing.
  void hold();
  // Reads and drops everything until the client closes.
  void drain();

 private:
  friend class ScriptedImapServer;
  ScriptedPeer(ScriptedImapServer& server, int fd) : server_(server), fd_(fd) {}
  bool fill();
  ScriptedImapServer& server_;
  int fd_;
  ::ssl_st* ssl_ = nullptr;
  std::string buffer_;
};

class ScriptedImapServer {
 public:
  using Script = std::function<void(ScriptedPeer&)>;
  enum class Tls { none, implicit };

  // With Tls::implicit the TLS handshake (test PKI's server certificate unless
  // another is given) runs before the script.
  explicit ScriptedImapServer(Script script, Tls tls = Tls::none, std::string chain_file = {},
                              std::string key_file = {});
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;
  ~ScriptedImapServer();

  std::uint16_t port() const { return port_; }
  // Every line any script read, in order.
  std::vector<std::string> received() const;

 private:
  friend class ScriptedPeer;
  void accept_loop();
  void serve(int fd);

  Script script_;
  Tls tls_;
  std::string chain_file_;
  std::string key_file_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<std::string> received_;
};

// `count` untagged lines of exactly `line_bytes` bytes each (CR LF included).
std::string untagged_lines(std::size_t count, std::size_t line_bytes);

}  // namespace bv::test
