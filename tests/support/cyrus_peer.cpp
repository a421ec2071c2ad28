#include "support/cyrus_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/loopback_ports.h"
#include "support/peer_process.h"
#include "support/smtp_sink_peer.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace bv::test {
namespace {

constexpr const char* kMaster = "/usr/lib/cyrus/bin/master";

std::string imapd_conf(const std::string& d, std::uint16_t smtp_port) {
  return "configdirectory: " + d + "/conf\n"
         // Debian's build hard-wires these under /run/cyrus
         "proc_path: " + d + "/run/proc\n"
         "mboxname_lockpath: " + d + "/run/lock\n"
         "lmtpsocket: " + d + "/run/socket/lmtp\n"
         "idlesocket: " + d + "/run/socket/idle\n"
         "notifysocket: " + d + "/run/socket/notify\n"
         "partition-default: " + d + "/spool\n"
         "defaultpartition: default\n"
         "sievedir: " + d + "/sieve\n"
         "servername: localhost\n"
         "admins: admin\n"
         "virtdomains: off\n"
         "unixhierarchysep: yes\n"
         "altnamespace: yes\n"
         "sasl_pwcheck_method: auxprop\n"
         "sasl_auxprop_plugin: sasldb\n"
         "sasl_sasldb_path: " + d + "/sasldb2\n"
         "sasl_mech_list: PLAIN LOGIN\n"
         "allowplaintext: yes\n"
         // the first delivery creates INBOX and the special-use mailboxes
         "autocreate_post: yes\n"
         "autocreate_quota: 0\n"
         "autocreate_inbox_folders: Drafts | Sent | Junk | Trash | Archive\n"
         "autocreate_subscribe_folders: Drafts | Sent | Junk | Trash | Archive\n"
         "xlist-drafts: Drafts\n"
         "xlist-sent: Sent\n"
         "xlist-junk: Junk\n"
         "xlist-trash: Trash\n"
         "xlist-archive: Archive\n"
         "httpmodules: jmap\n"
         "conversations: yes\n"
         "conversations_db: twoskip\n"
         "jmap_nonstandard_extensions: no\n"
         // EmailSubmission relays to the SMTP sink over STARTTLS ("/tls" would drop the
         // submission capability), trusting the test CA
         "smtp_backend: host\n"
         "smtp_host: 127.0.0.1:" + std::to_string(smtp_port) + "\n"
         "smtp_auth_authname: " + smtp_sink_peer().login + "\n"
         "smtp_auth_password: " + smtp_sink_peer().password + "\n"
         "tls_client_ca_file: " + d + "/tls/ca.crt\n"
         "syslog_prefix: brivant-cyrus-test\n";
}

// The master does not hand its -C to the children: every command names it itself.
std::string cyrus_conf(const std::string& d, std::uint16_t http, std::uint16_t lmtp) {
  const std::string c = " -C " + d + "/imapd.conf";
  return "START {\n  recover cmd=\"ctl_cyrusdb" + c + " -r\"\n}\n"
         "SERVICES {\n"
         "  http cmd=\"httpd" + c + "\" listen=\"127.0.0.1:" + std::to_string(http) + "\" prefork=0\n"
         "  lmtp cmd=\"lmtpd" + c + " -a\" listen=\"127.0.0.1:" + std::to_string(lmtp) + "\" prefork=0\n"
         "}\nEVENTS {\n}\n";
}

// Runs a program with `input` on its standard input; its exit status.
int run_with_input(const std::vector<std::string>& argv, const std::string& input) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipe_fds[0], 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  (void)!::write(pipe_fds[1], input.data(), input.size());
  ::close(pipe_fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A minimal LMTP client: one message to one local user.
class LmtpDelivery {
 public:
  explicit LmtpDelivery(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("LMTP connect");
  }
  ~LmtpDelivery() { ::close(fd_); }

  void deliver(const std::string& user, const std::string& message) {
    expect('2');
    command("LHLO localhost\r\n", '2');
    command("MAIL FROM:<peer@example.test>\r\n", '2');
    command("RCPT TO:<" + user + ">\r\n", '2');
    command("DATA\r\n", '3');
    command(message + "\r\n.\r\n", '2');
    command("QUIT\r\n", '2');
  }

 private:
  void command(const std::string& text, char wanted) {
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("LMTP write");
    expect(wanted);
  }
  // Reads one reply (its last line has a blank after the code).
  void expect(char wanted) {
    while (true) {
      const std::string line = read_line();
      if (line.size() < 4) throw std::runtime_error("LMTP reply: " + line);
      if (line[3] == '-') continue;
      if (line[0] != wanted) throw std::runtime_error("LMTP reply: " + line);
      return;
    }
  }
  std::string read_line() {
    while (true) {
      if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      char chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("LMTP connection closed");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  std::string buffer_;
};

class CyrusProcess {
 public:
  CyrusProcess() {
    folder_ = std::make_unique<TempDir>("brivant-cyrus");
    const auto& dir = folder_->path();
    const std::string d = dir.string();
    for (const char* sub : {"conf/log", "run/proc", "run/lock", "run/socket", "spool", "sieve", "tls"}) {
      std::filesystem::create_directories(dir / sub);
    }
    // Cyrus asks the relay while it builds the session object: the sink runs first.
    const auto& sink = smtp_sink_peer();
    std::filesystem::copy_file(test_pki().ca_cert, dir / "tls" / "ca.crt");
    std::ofstream(dir / "imapd.conf") << imapd_conf(d, sink.starttls_port);
    if (run_with_input({"saslpasswd2", "-f", d + "/sasldb2", "-p", "-c", "-u", "localhost", peer.user},
                       peer.password) != 0) {
      throw std::runtime_error("saslpasswd2 failed");
    }
    hand_to_cyrus(dir);
    for (int attempt = 0; attempt < 3; ++attempt) {
      peer.http_port = free_loopback_port();
      peer.lmtp_port = free_loopback_port();
      if (peer.http_port == peer.lmtp_port) continue;
      std::ofstream(dir / "cyrus.conf") << cyrus_conf(d, peer.http_port, peer.lmtp_port);
      if (start(dir)) {
        LmtpDelivery(peer.lmtp_port).deliver(peer.user, "From: peer@example.test\r\nSubject: first\r\n\r\nhello\r\n");
        return;
      }
    }
    throw std::runtime_error("cyrus did not start; see " + (dir / "master.log").string());
  }

  CyrusPeer peer;

 private:
  // The master runs its services as cyrus:mail; the whole tree must be theirs.
  static void hand_to_cyrus(const std::filesystem::path& dir) {
    const passwd* user = ::getpwnam("cyrus");
    const group* mail = ::getgrnam("mail");
    if (user == nullptr || mail == nullptr) throw std::runtime_error("user cyrus or group mail is missing");
    ::chown(dir.c_str(), user->pw_uid, mail->gr_gid);
    ::chmod(dir.c_str(), 0755);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      ::chown(entry.path().c_str(), user->pw_uid, mail->gr_gid);
    }
  }

  bool start(const std::filesystem::path& dir) {
    return process_.start({kMaster, "-C", (dir / "imapd.conf").string(), "-M", (dir / "cyrus.conf").string(), "-p",
                           (dir / "master.pid").string(), "-D", "-L", (dir / "master.log").string()},
                          dir / "master.out",
                          [this] { return accepts_connections(peer.http_port) && accepts_connections(peer.lmtp_port); },
                          std::chrono::seconds(30));
  }

  std::unique_ptr<TempDir> folder_;
  PeerProcess process_;  // stopped before the folder goes
};

}  // namespace

std::string CyrusPeer::http_url() const { return "http://127.0.0.1:" + std::to_string(http_port); }

const CyrusPeer& cyrus_peer() {
  static CyrusProcess process;
  return process.peer;
}

void deliver_to_cyrus(const CyrusPeer& peer, const std::string& message) {
  LmtpDelivery(peer.lmtp_port).deliver(peer.user, message);
}

Account cyrus_jmap_account(const CyrusPeer& peer, std::string id) {
  Account account;
  account.id = std::move(id);
  account.kind = AccountKind::jmap;
  account.email = "alice@example.test";
  account.username = peer.user;
  account.server_url = peer.http_url();
  return account;
}

}  // namespace bv::test
