// Round trips of a trivial command from a page's point of view: through the browser
// test host (brivant-headless --serve, over HTTP) and through the WebKit bridge of
// the real desktop shell (under Xvfb, timed inside the page), plus one 30 MB call.
// No command answers 30 MB yet, so the large figure is a 30 MB call payload.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kBin = fs::path(BRIVANT_BINARY_DIR) / "src";

std::string http(const std::string& port, const std::string& method, const std::string& path,
                 const std::vector<std::string>& headers, const std::string& body) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(socket, resolver.resolve("127.0.0.1", port));
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  asio::write(socket, asio::buffer(body));
  std::string response;
  std::error_code ec;
  asio::read(socket, asio::dynamic_buffer(response), ec);
  const auto split = response.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : response.substr(split + 4);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_test_host() {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    const std::string bin = (kBin / "brivant-headless").string();
    execl(bin.c_str(), bin.c_str(), "--serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string line;
  for (char c; read(out[0], &c, 1) == 1 && c != '\n';) line += c;
  const auto start = bv::Json::parse(line);
  const std::string url = start["url"];
  const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
  const std::string control = start["control"];
  const auto token = bv::Json::parse(http(port, "POST", "/_test/windows", {"X-Bv-Control: " + control},
                                          R"({"label":"main"})"))["token"]
                         .get<std::string>();
  std::vector<double> micros;
  for (int i = 0; i < 500; ++i) {
    const auto t0 = Clock::now();
    http(port, "POST", "/_ipc/invoke/record_user_activity", {"X-Bv-Token: " + token}, "{}");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const std::string big = R"({"padding":")" + std::string(30 * 1024 * 1024, 'x') + R"("})";
  const auto t0 = Clock::now();
  const auto reply = http(port, "POST", "/_ipc/invoke/record_user_activity", {"X-Bv-Token: " + token}, big);
  const double big_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("test host: median round trip %.1f us over %zu calls; 30 MB call %.1f ms, reply %s\n",
              median(micros), micros.size(), big_ms, reply.c_str());
  close(in[1]);
  waitpid(pid, nullptr, 0);
}

constexpr const char* kProbe = R"JS((async () => {
  const host = window.__bvHost;
  // The page clock is coarse (about 1 ms), so single calls are not timed: the
  // figure is the mean of each block of 50 calls, and the median of those blocks.
  const blocks = [];
  for (let b = 0; b < 20; b++) {
    const t0 = performance.now();
    for (let i = 0; i < 50; i++) await host.invoke("record_user_activity");
    blocks.push((performance.now() - t0) / 50);
  }
  blocks.sort((a, b) => a - b);
  const padding = "x".repeat(30 * 1024 * 1024);
  const t0 = performance.now();
  const reply = await host.invoke("record_user_activity", { padding }).then((v) => JSON.stringify(v), (e) => e);
  const big = performance.now() - t0;
  const figures = { medianUs: blocks[10] * 1000, calls: 1000, bigMs: big, reply };
  await host.invoke("shell:open_url", { url: "https://bench.invalid/#" + encodeURIComponent(JSON.stringify(figures)) });
  await host.invoke("shell:window_close");
})();)JS";

void bench_webkit() {
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0) {
    std::printf("webkit bridge: skipped (xvfb-run or dbus-run-session missing)\n");
    return;
  }
  char templ[] = "/tmp/bv-bench-XXXXXX";
  const fs::path dir = mkdtemp(templ);
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "probe.js") << kProbe;
  std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"$OPENED_FILE\"\n";
  fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  const std::string d = dir.string();
  const std::string command = "cd " + d + " && HOME=" + d + " XDG_DATA_HOME=" + d + "/data XDG_CACHE_HOME=" + d +
                              "/cache XDG_CONFIG_HOME=" + d + "/config OPENED_FILE=" + d + "/opened PATH=" + d +
                              "/bin:$PATH WEBKIT_DISABLE_COMPOSITING_MODE=1 BRIVANT_DESKTOP_TEST_SCRIPT=" + d +
                              "/probe.js timeout 300 dbus-run-session -- xvfb-run -a -s '-screen 0 1280x1024x24' " +
                              (kBin / "brivant-desktop").string() + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(dir / "opened");
  const std::string url{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove_all(dir);
  if (status != 0 || url.find('#') == std::string::npos) {
    std::printf("webkit bridge: the desktop run failed (status %d)\n", status);
    return;
  }
  std::string encoded = url.substr(url.find('#') + 1), text;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      text += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += encoded[i];
    }
  }
  const auto f = bv::Json::parse(text);
  std::printf("webkit bridge: median round trip %.1f us (blocks of 50 of %d calls); 30 MB call %.1f ms, reply %s\n",
              f["medianUs"].get<double>(), f["calls"].get<int>(), f["bigMs"].get<double>(),
              f["reply"].get<std::string>().c_str());
}

}  // namespace

int main() {
  bench_test_host();
  bench_webkit();
  return 0;
}
