#include "app/panic_hook.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "base/error.h"

namespace bv {
namespace {

void write_to_stderr(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::mutex g_hook_mutex;
PanicHook g_hook = &write_to_stderr;
// A hook that itself fails fatally must not loop back into the hooks.
std::atomic<bool> g_panicking{false};

std::string current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const Error& e) {
    return error_chain_text(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "terminate called with an exception of unknown type";
  }
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lk(g_hook_mutex);
  return std::exchange(g_hook, std::move(hook));
}

void panic_exit(std::string_view message) {
  if (!g_panicking.exchange(true)) {
    PanicHook hook;
    {
      std::lock_guard lk(g_hook_mutex);
      hook = g_hook;
    }
    try {
      if (hook) hook(message);
    } catch (...) {
      write_to_stderr(message);
    }
  } else {
    write_to_stderr(message);
  }
  std::fflush(stdout);
  std::_Exit(101);
}

void route_terminate_to_panic_hook() {
  std::set_terminate([] { panic_exit(current_exception_text()); });
}

}  // namespace bv
