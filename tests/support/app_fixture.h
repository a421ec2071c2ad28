// An application with the headless shell and a managed state, for calling commands
// in-process exactly as a window would.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/command_call.h"
#include "platform/headless_shell.h"

namespace bv::test {

struct CallResult {
  bool ok = false;
  Json value;  // the accepted value, or the error text as a JSON string
  std::string error() const { return ok ? std::string() : value.get<std::string>(); }
};

class AppFixture {
 public:
  AppFixture();
  HeadlessShell& shell() { return *shell_; }
  const std::shared_ptr<AppHandle>& app() { return app_; }
  const std::shared_ptr<AppState>& state() { return state_; }

  // Dispatches and waits for the reply; nothing when the name is no command.
  std::optional<CallResult> call(std::string_view window, std::string_view command, CommandPayload payload = Json::object());
  // As call(), for a name that must be a command.
  CallResult invoke(std::string_view window, std::string_view command, CommandPayload payload = Json::object());

 private:
  std::unique_ptr<HeadlessShell> shell_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<AppState> state_;
};

}  // namespace bv::test
