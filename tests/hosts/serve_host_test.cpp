// The browser test host under load a local program could put on it: idle and
// oversized requests, more connections than it serves at once, and what its record
// of calls keeps of secrets; its developer lines behind the control token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/headless_process.h"
#include "support/temp_dir.h"

namespace bv {
namespace {

// A socket that is closed when it goes.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Socket connect_to(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // An answer that takes longer than this counts as none.
  timeval limit{5, 0};
  setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return s;
}

void send_all(const Socket& s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the host hung up
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the host closes the connection (or the receive limit runs out).
std::string read_all(const Socket& s) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads until `marker` has arrived; false when the connection ends first.
bool read_until(const Socket& s, std::string_view marker) {
  std::string seen;
  char buffer[1024];
  while (seen.find(marker) == std::string::npos) {
    const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

int status_of(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// brivant-headless --serve on a fresh data folder, ended by closing its input.
class ServeHostProcess {
 public:
  ServeHostProcess() {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const std::string bin = test::headless_binary().string();
    const std::string data = dir_.path().string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("XDG_DATA_HOME", data.c_str(), 1);
      setenv("HOME", data.c_str(), 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
      execl(bin.c_str(), bin.c_str(), "--serve", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const Json first = Json::parse(line);
    control_ = first["control"].get<std::string>();
    const std::string url = first["url"].get<std::string>();
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
  }
  ~ServeHostProcess() {
    ::close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }
  std::string host_header() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  std::string request(const std::string& method, const std::string& path, const std::string& extra_headers = "",
                      const std::string& body = "") const {
    Socket s = connect_to(port_);
    send_all(s, method + " " + path + " HTTP/1.1\r\n" + host_header() + extra_headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return read_all(s);
  }
  std::string control(const std::string& method, const std::string& path, const std::string& body = "") const {
    return request(method, path, "X-Bv-Control: " + control_ + "\r\n", body);
  }
  std::string window_token(const std::string& label) const {
    return Json::parse(body_of(control("POST", "/_test/windows", Json{{"label", label}}.dump())))["token"];
  }

  int thread_count() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  std::string control_;
};

TEST(ServeHost, IdleConnectionsHoldNoThreadAndDelayNoOtherRequest) {
  ServeHostProcess host;
  ASSERT_EQ(status_of(host.request("GET", "/index.html")), 200);
  const int threads_before = host.thread_count();
  std::vector<Socket> idle;
  for (int k = 0; k < 500; ++k) {
    idle.push_back(connect_to(host.port()));
    // Half of them start a request and never finish it.
    if (k % 2 == 0) send_all(idle.back(), "GET / HTTP/1.1\r\n");
  }
  EXPECT_EQ(status_of(host.request("GET", "/index.html")), 200) << "answered while 500 connections idle";
  EXPECT_LE(host.thread_count(), threads_before + 2);
}

TEST(ServeHost, OversizedHeadsAndBodiesAreRefusedBeforeTheyAreBuffered) {
  ServeHostProcess host;
  {
    Socket s = connect_to(host.port());
    std::thread writer([&] {
      send_all(s, "GET /index.html HTTP/1.1\r\n" + host.host_header() + "X-Pad: " + std::string(1024 * 1024, 'a'));
    });
    const std::string answer = read_all(s);
    writer.join();
    EXPECT_EQ(status_of(answer), 431) << answer.substr(0, 80);
  }
  // Only the head is sent: the body's announced size alone decides.
  for (const auto& [path, size] : {std::pair<std::string, std::size_t>{"/_ipc/invoke/get_settings", 65 * 1024 * 1024},
                                   {"/_test/emit", 2 * 1024 * 1024},
                                   {"/index.html", 1}}) {
    Socket s = connect_to(host.port());
    send_all(s, "POST " + path + " HTTP/1.1\r\n" + host.host_header() + "Content-Length: " + std::to_string(size) +
                    "\r\n\r\n");
    EXPECT_EQ(status_of(read_all(s)), 413) << path;
  }
  EXPECT_EQ(status_of(host.request("GET", "/index.html")), 200);
}

TEST(ServeHost, AtMost64RequestsAreServedAtOnce) {
  ServeHostProcess host;
  const std::string token = host.window_token("main");
  const int threads_before = host.thread_count();
  // Event streams hold their connection thread for as long as they are open.
  std::vector<Socket> streams;
  for (int k = 0; k < 64; ++k) {
    streams.push_back(connect_to(host.port()));
    send_all(streams.back(), "GET /_ipc/events?token=" + token + " HTTP/1.1\r\n" + host.host_header() + "\r\n");
    ASSERT_TRUE(read_until(streams.back(), ": open")) << "stream " << k;
  }
  EXPECT_EQ(status_of(host.request("GET", "/index.html")), 503);
  EXPECT_LE(host.thread_count(), threads_before + 64);
}

TEST(ServeHost, RecordedCallsShowNoSecret) {
  ServeHostProcess host;
  const std::string token = host.window_token("main");
  const std::string secret = "Geheimes Passwort 9!";
  const std::string header = "X-Bv-Token: " + token + "\r\n";
  host.request("POST", "/_ipc/invoke/unlock_local_encryption", header, Json{{"password", secret}}.dump());
  host.request("POST", "/_ipc/invoke/change_local_encryption_password", header,
               Json{{"currentPassword", secret}, {"newPassword", secret + "x"}}.dump());
  host.request("POST", "/_ipc/invoke/add_account", header,
               Json{{"input",
                     {{"kind", "imap_smtp"},
                      {"displayName", "A"},
                      {"email", "a@example.org"},
                      {"password", secret},
                      {"totpCode", "123456"}}}}
                   .dump());
  const std::string state = body_of(host.control("GET", "/_test/state"));
  EXPECT_EQ(state.find(secret), std::string::npos);
  EXPECT_EQ(state.find("123456"), std::string::npos);
  const Json calls = Json::parse(state)["calls"];
  ASSERT_EQ(calls.size(), 3u);
  const std::string dots = "\u2022\u2022\u2022";
  EXPECT_EQ(calls[0]["args"]["password"], dots);
  EXPECT_EQ(calls[1]["args"]["currentPassword"], dots);
  EXPECT_EQ(calls[1]["args"]["newPassword"], dots);
  EXPECT_EQ(calls[2]["args"]["input"]["password"], dots);
  EXPECT_EQ(calls[2]["args"]["input"]["totpCode"], dots);
  EXPECT_EQ(calls[2]["args"]["input"]["email"], "a@example.org");
}

TEST(ServeHost, DeveloperLinesAnswerThroughTheControlRouteOnly) {
  ServeHostProcess host;
  const Json args{{"dev", "redact_sensitive_text"}, {"args", {{"text", "open /home/anna/.config failed"}}}};
  const std::string answered = host.control("POST", "/_test/dev", args.dump());
  ASSERT_EQ(status_of(answered), 200);
  const Json reply = Json::parse(body_of(answered));
  EXPECT_TRUE(reply["ok"].get<bool>());
  EXPECT_EQ(reply["v"], "open /home/<USER>/.config failed");
  EXPECT_EQ(Json::parse(body_of(host.control("POST", "/_test/dev", Json{{"dev", "no_such_line"}}.dump()))),
            (Json{{"ok", false}, {"e", "unknown dev call: no_such_line"}}));
  EXPECT_EQ(status_of(host.control("POST", "/_test/dev", "{}")), 400);
  EXPECT_EQ(status_of(host.request("POST", "/_test/dev", "", args.dump())), 403);
}

}  // namespace
}  // namespace bv
