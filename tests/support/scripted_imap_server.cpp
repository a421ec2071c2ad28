#include "support/scripted_imap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/test_pki.h"

namespace bv::test {

bool ScriptedPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ScriptedPeer::fill() {
  char chunk[4096];
  long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string ScriptedPeer::read_line() {
  for (;;) {
    const std::size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf + 1);
      buffer_.erase(0, lf + 1);
      std::lock_guard lock(server_.mutex_);
      server_.received_.push_back(line);
      return line;
    }
    if (!fill()) return {};
  }
}

bool ScriptedPeer::start_tls(const std::string& chain_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, chain_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("scripted server: certificate or key not loadable");
  }
  ssl_ = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection keeps its own reference
  SSL_set_fd(ssl_, fd_);
  buffer_.clear();
  const bool ok = SSL_accept(ssl_) == 1;
  ERR_clear_error();
  return ok;
}

void ScriptedPeer::hold() {
  std::unique_lock lock(server_.mutex_);
  server_.stopping_cv_.wait(lock, [&] { return server_.stopping_; });
}

void ScriptedPeer::drain() {
  buffer_.clear();
  while (fill()) buffer_.clear();
}

ScriptedImapServer::ScriptedImapServer(Script script, Tls tls, std::string chain_file, std::string key_file)
    : script_(std::move(script)), tls_(tls), chain_file_(std::move(chain_file)), key_file_(std::move(key_file)) {
  ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes to sockets the client may have closed
  if (tls_ == Tls::implicit && chain_file_.empty()) {
    chain_file_ = test_pki().server_chain;
    key_file_ = test_pki().server_key;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedImapServer::~ScriptedImapServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& worker : workers_) worker.join();
  for (int fd : connections_) ::close(fd);
}

std::vector<std::string> ScriptedImapServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ScriptedImapServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedImapServer::serve(int fd) {
  ScriptedPeer peer(*this, fd);
  if (tls_ == Tls::none || peer.start_tls(chain_file_, key_file_)) script_(peer);
  if (peer.ssl_) SSL_free(peer.ssl_);
  // The descriptor stays open until the server goes, so shutdown() never hits a reused number.
  ::shutdown(fd, SHUT_RDWR);
}

std::string untagged_lines(std::size_t count, std::size_t line_bytes) {
  const std::string line = "* " + std::string(line_bytes - 4, 'y') + "\r\n";
  std::string out;
  out.reserve(count * line.size());
  for (std::size_t i = 0; i < count; ++i) out += line;
  return out;
}

}  // namespace bv::test
