// Start-up figures of the real desktop application under Xvfb: a cold start on an
// empty profile until the main page runs its first script (timed from the moment the
// program is started inside the display, so the display's own start is left out),
// and the hand-over of a second start to the running instance until it has ended.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path kDesktop = fs::path(BRIVANT_BINARY_DIR) / "src" / "brivant-desktop";

constexpr const char* kProbe = R"JS(
if (location.pathname === "/index.html") window.__bvHost.invoke("shell:open_url", { url: "https://bench.invalid/ready" });
)JS";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nanoseconds since the epoch of the file's last change, or 0 when it is missing.
long long changed_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

pid_t spawn(const std::vector<std::string>& argv, bool own_group) {
  std::fflush(nullptr);  // the child must not write our buffered figures again
  const pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setsid();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

int main() {
  if (std::system("command -v xvfb-run >/dev/null && command -v dbus-run-session >/dev/null") != 0) {
    std::printf("start-up: skipped (xvfb-run or dbus-run-session missing)\n");
    return 0;
  }
  char templ[] = "/tmp/bv-startup-bench-XXXXXX";
  const fs::path dir = mkdtemp(templ);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "home");
  std::ofstream(dir / "probe.js") << kProbe;
  std::ofstream(dir / "bin" / "xdg-open") << "#!/bin/sh\n: > \"$BENCH_DIR/ready\"\n";
  // Stamps the moment the program starts inside the display, then becomes it.
  std::ofstream(dir / "bin" / "stamp-and-run") << "#!/bin/sh\n: > \"$BENCH_DIR/started\"\nexec \"$@\"\n";
  for (const char* tool : {"xdg-open", "stamp-and-run"}) fs::permissions(dir / "bin" / tool, fs::perms::owner_all);
  const std::string d = dir.string();
  setenv("HOME", (d + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (d + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (d + "/cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
  setenv("BENCH_DIR", d.c_str(), 1);
  setenv("BRIVANT_DESKTOP_TEST_SCRIPT", (d + "/probe.js").c_str(), 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("PATH", (d + "/bin:" + std::getenv("PATH")).c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  const pid_t group = spawn({"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                             (dir / "bin" / "stamp-and-run").string(), kDesktop.string()},
                            true);
  const auto deadline = Clock::now() + 120s;
  while (changed_ns(dir / "ready") == 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  const long long started = changed_ns(dir / "started"), ready = changed_ns(dir / "ready");
  if (ready == 0 || started == 0) {
    std::printf("start-up: the desktop did not come up\n");
  } else {
    std::printf("cold start to the main page running: %.0f ms\n", static_cast<double>(ready - started) / 1e6);
    std::vector<double> handovers;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      const pid_t second = spawn({kDesktop.string(), "--no-mailto-here"}, false);
      int status = 0;
      waitpid(second, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("hand-over: a second start ended with status %d\n", status);
        break;
      }
      handovers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!handovers.empty()) {
      std::printf("second start handed over and ended: median %.1f ms, slowest %.1f ms over %zu starts\n",
                  median(handovers), *std::max_element(handovers.begin(), handovers.end()), handovers.size());
    }
  }
  kill(-group, SIGTERM);
  waitpid(group, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
