#include "support/dovecot_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>

#include <pwd.h>

#include "support/loopback_ports.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace bv::test {
namespace {

std::string config_text(const std::filesystem::path& d, std::uint16_t imap, std::uint16_t imaps) {
  const std::string dir = d.string();
  return R"(instance_name = brivant-test-)" + std::to_string(imaps) + R"(
base_dir = )" + dir + R"(/run
state_dir = )" + dir + R"(/state
log_path = )" + dir + R"(/dovecot.log
protocols = imap
listen = 127.0.0.1, 127.0.0.2
default_internal_user = dovecot
default_login_user = dovenull
ssl = yes
ssl_cert = <)" + test_pki().server_chain + R"(
ssl_key = <)" + test_pki().server_key + R"(
ssl_min_protocol = TLSv1.2
auth_mechanisms = plain login
disable_plaintext_auth = yes
# a wrong password must not stall the tests
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u )" + dir + R"(/users
}
userdb {
  driver = passwd-file
  args = username_format=%u )" + dir + R"(/users
}
mail_location = maildir:~/Maildir:LAYOUT=fs
protocol imap {
  mail_max_userip_connections = 100
  # one file pair per logged-in connection: what the tests count
  rawlog_dir = )" + dir + R"(/rawlog/%u
}
namespace inbox {
  inbox = yes
  separator = /
  prefix =
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Archive {
    special_use = \Archive
    auto = subscribe
  }
}
service imap-login {
  inet_listener imap {
    port = )" + std::to_string(imap) + R"(
  }
  inet_listener imaps {
    port = )" + std::to_string(imaps) + R"(
    ssl = yes
  }
}
# without this, every failed login slows all later logins from 127.0.0.1
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
)";
}

class DovecotProcess {
 public:
  DovecotProcess() {
    folder_ = std::make_unique<TempDir>("brivant-dovecot");
    const auto& dir = folder_->path();
    // Mail processes run as nobody and the auth process as dovecot: both must reach the folder.
    ::chmod(dir.c_str(), 0755);
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("user nobody is missing");
    const std::string ids = std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid);
    std::filesystem::create_directories(dir / "home");
    ::chown((dir / "home").c_str(), nobody->pw_uid, nobody->pw_gid);
    for (const DovecotUser* u : {&peer.alice, &peer.bob, &peer.carol, &peer.dave, &peer.erin}) {
      std::filesystem::create_directories(dir / "rawlog" / u->login);
      ::chown((dir / "rawlog").c_str(), nobody->pw_uid, nobody->pw_gid);
      ::chown((dir / "rawlog" / u->login).c_str(), nobody->pw_uid, nobody->pw_gid);
    }
    peer.dir = dir;
    {
      std::ofstream users(dir / "users");
      const std::string home = (dir / "home").string();
      users << peer.alice.login << ":{PLAIN}" << peer.alice.password << ":" << ids << "::" << home << "/alice::\n";
      users << peer.bob.login << ":{PLAIN}" << peer.bob.password << ":" << ids << "::" << home
            << "/bob::userdb_namespace/inbox/separator=.\n";
      for (const DovecotUser* u : {&peer.carol, &peer.dave, &peer.erin}) {
        users << u->login << ":{PLAIN}" << u->password << ":" << ids << "::" << home << "/"
              << u->login.substr(0, u->login.find('@')) << "::\n";
      }
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      peer.starttls_port = free_loopback_port();
      peer.imaps_port = free_loopback_port();
      if (peer.imaps_port == peer.starttls_port) continue;
      std::ofstream(dir / "dovecot.conf") << config_text(dir, peer.starttls_port, peer.imaps_port);
      if (start(dir)) return;
    }
    throw std::runtime_error("dovecot did not start; see " + (dir / "dovecot.log").string());
  }

  DovecotPeer peer;

 private:
  bool start(const std::filesystem::path& dir) {
    return process_.start({"dovecot", "-F", "-c", (dir / "dovecot.conf").string()}, dir / "dovecot.out",
                          [this] { return accepts_connections(peer.imaps_port) && accepts_connections(peer.starttls_port); },
                          std::chrono::seconds(15));
  }

  std::unique_ptr<TempDir> folder_;
  PeerProcess process_;  // stopped before the folder goes
};

}  // namespace

const DovecotPeer& dovecot_peer() {
  static DovecotProcess process;
  return process.peer;
}

Account dovecot_account(const DovecotUser& user, std::string id) {
  Account a;
  a.id = std::move(id);
  a.email = user.login;
  a.imap_host = "127.0.0.1";
  a.imap_port = dovecot_peer().imaps_port;
  return a;
}

std::size_t DovecotConnection::count(std::string_view command) const {
  std::size_t n = 0;
  std::istringstream lines(commands);
  for (std::string line; std::getline(lines, line);) {
    // "<time> <tag> <command>"
    const std::size_t tag = line.find(' ');
    const std::size_t text = tag == std::string::npos ? std::string::npos : line.find(' ', tag + 1);
    if (text != std::string::npos && std::string_view(line).substr(text + 1).starts_with(command)) ++n;
  }
  return n;
}

std::vector<DovecotConnection> dovecot_connections(const DovecotUser& user) {
  const DovecotPeer& peer = dovecot_peer();
  std::ostringstream log;
  log << std::ifstream(peer.dir / "dovecot.log").rdbuf();
  const std::string log_text = log.str();
  std::vector<DovecotConnection> out;
  for (const auto& entry : std::filesystem::directory_iterator(peer.dir / "rawlog" / user.login)) {
    if (entry.path().extension() != ".in") continue;
    DovecotConnection c;
    c.name = entry.path().stem().string();
    std::ostringstream in;
    in << std::ifstream(entry.path()).rdbuf();
    c.commands = in.str();
    // "<date>-<time>.<pid>.<n>"; the log names the process as "imap(<user>)<<pid>><session>".
    const std::size_t dot = c.name.find('.');
    const std::string pid = c.name.substr(dot + 1, c.name.find('.', dot + 1) - dot - 1);
    const std::string prefix = "imap(" + user.login + ")<" + pid + "><";
    for (std::size_t at = log_text.find(prefix); at != std::string::npos; at = log_text.find(prefix, at + 1)) {
      const std::size_t end = log_text.find('\n', at);
      if (log_text.substr(at, end - at).find(": Disconnected") != std::string::npos) c.closed = true;
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::vector<DovecotConnection> dovecot_connections_since(const DovecotUser& user,
                                                         const std::vector<DovecotConnection>& before) {
  std::vector<DovecotConnection> out;
  for (auto& c : dovecot_connections(user)) {
    const bool known = std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.name == c.name; });
    if (!known) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace bv::test
