#include "app/app_config.h"

#include <pthread.h>

#include <exception>

#include "base/error.h"
#include "base/thread_name.h"

namespace bv {
namespace {

constexpr std::string_view kAllWindows[] = {"main", "compose-*", "reader-*"};
constexpr std::string_view kMainOnly[] = {"main"};

constexpr ShellPermission kShellPermissions[] = {
    {kShellEventListen, kAllWindows},      {kShellEventUnlisten, kAllWindows},
    {kShellOpenUrl, kAllWindows},          {kShellWindowClose, kAllWindows},
    {kShellWindowScheme, kAllWindows},
    {kShellAutostartIsEnabled, kMainOnly}, {kShellAutostartEnable, kMainOnly},
    {kShellAutostartDisable, kMainOnly},
};

bool label_matches(std::string_view pattern, std::string_view label) {
  if (!pattern.empty() && pattern.back() == '*') {
    const auto prefix = pattern.substr(0, pattern.size() - 1);
    return label.substr(0, prefix.size()) == prefix;
  }
  return pattern == label;
}

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

struct BuildJob {
  std::span<const EmbeddedFile> files;
  AppContext result;
  std::exception_ptr failure;
};

void* run_build_job(void* raw) {
  auto* job = static_cast<BuildJob*>(raw);
  name_current_thread("app-config");
  try {
    job->result = build_app_context(job->files);
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

std::string content_security_policy() {
  return "default-src 'self'; img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; "
         "script-src 'self'; font-src 'self' data:; frame-src 'self' blob:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'";
}

std::span<const ShellPermission> shell_permission_table() { return kShellPermissions; }

bool shell_command_allowed(std::span<const ShellPermission> table, std::string_view command, std::string_view label) {
  for (const auto& row : table) {
    if (row.command != command) continue;
    for (auto pattern : row.windows) {
      if (label_matches(pattern, label)) return true;
    }
    return false;
  }
  return false;
}

AppContext build_app_context(std::span<const EmbeddedFile> frontend_files) {
  AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kAppVersion);
  ctx.identifier = std::string(kAppIdentifier);
  ctx.package_name = std::string(kPackageName);
  ctx.description = std::string(kAppDescription);
  ctx.author = std::string(kAppAuthor);
  ctx.main_window.label = "main";
  ctx.main_window.url = "index.html";
  ctx.main_window.title = std::string(kProductName);
  ctx.main_window.width = 1340;
  ctx.main_window.height = 860;
  ctx.main_window.min_width = 880;
  ctx.main_window.min_height = 580;
  ctx.content_security_policy = content_security_policy();
  ctx.shell_permissions = shell_permission_table();
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    ctx.package_icons.push_back(fmt::format("icons/hicolor/{0}x{0}/apps/{1}.png", size, kAppIdentifier));
  }
  ctx.frontend_files = frontend_files;
  return ctx;
}

AppContext build_app_context_on_large_stack(std::span<const EmbeddedFile> frontend_files) {
  BuildJob job{frontend_files, {}, nullptr};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, kConfigStackBytes) == 0 &&
              pthread_create(&thread, &attr, run_build_job, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) fail_text("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
  return std::move(job.result);
}

}  // namespace bv
