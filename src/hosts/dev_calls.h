// Developer lines of brivant-headless: {"id":n,"dev":NAME,"args":{...}} on standard
// input reach internal operations that no command exposes yet, so tests and
// developers can drive them end to end through the real core. They exist only in
// this host: on its standard input, or in --serve through the control route
// /_test/dev; never in the command table or the desktop program.
// Each answers one line, {"id":n,"ok":...} or {"id":n,"err":"..."}.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "store/accounts.h"

namespace bv {

class AppHandle;

using DevHandler = std::function<Task<Json>(std::shared_ptr<AppHandle> app, Json args)>;

struct DevCall {
  std::string_view name;
  DevHandler handler;
};

// The rows of one subject; each subject's file defines its own table.
std::span<const DevCall> imap_dev_calls();
std::span<const DevCall> groupware_dev_calls();
std::span<const DevCall> jmap_dev_calls();
std::span<const DevCall> dialog_dev_calls();
std::span<const DevCall> outbox_dev_calls();
std::span<const DevCall> sync_dev_calls();
std::span<const DevCall> crypto_dev_calls();
std::span<const DevCall> pst_dev_calls();
std::span<const DevCall> diagnostics_dev_calls();
std::span<const DevCall> updater_dev_calls();

// crash_for_tests on the main thread: the input loop takes such a line itself, before
// dispatching, and crashes there. Throws the argument's text for a bad line.
bool is_main_thread_crash_line(std::string_view name, const Json& args);
[[noreturn]] void crash_main_thread_for_tests(const Json& args);

// Runs the named call on the runtime and hands its answer to `reply` exactly once:
// ok with the JSON text of the result, or not ok with the error text as a JSON
// string. An unknown name answers "unknown dev call: NAME".
void run_dev_call(const std::shared_ptr<AppHandle>& app, const std::string& name, Json args,
                  std::function<void(bool ok, std::string json)> reply);

// Argument readers: a missing or mistyped key fails with "dev argument `KEY`: ...".
std::string dev_text_arg(const Json& args, std::string_view key);
bool dev_bool_arg(const Json& args, std::string_view key);

struct AccountAndPassword {
  Account account;
  SecretString password;
};

// The account and its vault secret, read as the message and folder commands read
// them: refused while the vault is locked, "Konto nicht gefunden" / "Account not
// found" for an unknown id, the missing-secret text without a vault entry.
Task<AccountAndPassword> account_and_password(std::shared_ptr<AppHandle> app, std::string account_id);

}  // namespace bv
