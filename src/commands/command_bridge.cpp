#include "commands/command_bridge.h"

#include <openssl/crypto.h>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "base/error.h"
#include "base/json_call.h"
#include "base/random.h"
#include "base/text.h"
#include "commands/command_table.h"
#include "platform/shell.h"

namespace bv {
namespace {

bool is_shell_command(std::string_view name) { return name.starts_with("shell:"); }

bool in_table(std::span<const ShellPermission> table, std::string_view command) {
  for (const auto& row : table) {
    if (row.command == command) return true;
  }
  return false;
}

const Json& required_arg(const Json& args, std::string_view command, const char* key, Json::value_t type) {
  if (!args.is_object() || !args.contains(key)) fail("missing required key {} for shell command {}", key, command);
  const Json& v = args.at(key);
  const bool ok = type == Json::value_t::number_unsigned ? v.is_number_unsigned() : v.type() == type;
  if (!ok) fail("invalid argument {} for shell command {}", key, command);
  return v;
}

Json run_shell_command(const BridgeHost& host, const std::string& label, std::string_view command, const Json& args) {
  Shell& shell = host.app->shell();
  if (command == kShellEventListen) {
    const auto& event = required_arg(args, command, "event", Json::value_t::string).get_ref<const std::string&>();
    if (!is_valid_event_name(event)) fail("invalid event name {}", event);
    return host.subscriptions->listen(label, event);
  }
  if (command == kShellEventUnlisten) {
    host.subscriptions->unlisten(label, required_arg(args, command, "id", Json::value_t::number_unsigned).get<std::uint64_t>());
    return nullptr;
  }
  if (command == kShellOpenUrl) {
    const auto& url = required_arg(args, command, "url", Json::value_t::string).get_ref<const std::string&>();
    if (!is_openable_url(url)) fail_text("URL scheme not allowed for the system opener");
    shell.open_url(url);
    return nullptr;
  }
  if (command == kShellWindowClose) {
    shell.close_window(label);
    return nullptr;
  }
  if (command == kShellWindowScheme) {
    shell.set_window_scheme(required_arg(args, command, "dark", Json::value_t::boolean).get<bool>());
    return nullptr;
  }
  if (command == kShellAutostartIsEnabled) return shell.autostart_enabled();
  if (command == kShellAutostartEnable || command == kShellAutostartDisable) {
    shell.set_autostart_enabled(command == kShellAutostartEnable);
    return nullptr;
  }
  fail("shell command {} not found", command);
}

}  // namespace

std::string new_invoke_key() {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto bytes = secure_random_bytes(32);
  std::string key;
  for (auto b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0F];
  }
  return key;
}

bool invoke_key_matches(std::string_view expected, std::string_view presented) {
  return !expected.empty() && expected.size() == presented.size() &&
         CRYPTO_memcmp(expected.data(), presented.data(), expected.size()) == 0;
}

BridgeMessage parse_bridge_message(std::string_view text) {
  Json message;
  try {
    message = parse_call_json(text, 2);  // record arguments sit two levels down
  } catch (const Json::exception&) {
    fail_text("malformed call from the page");
  }
  if (!message.is_object()) fail_text("malformed call from the page");
  auto key = message.find("key");
  auto command = message.find("command");
  if (key == message.end() || !key->is_string() || command == message.end() || !command->is_string()) {
    fail_text("malformed call from the page");
  }
  BridgeMessage out;
  out.key = key->get<std::string>();
  out.command = command->get<std::string>();
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    out.args = std::move(*args);
  } else {
    out.args = Json::object();
  }
  return out;
}

std::string bridge_reply_envelope(CommandReply reply) {
  reply.json.insert(0, reply.ok ? R"({"ok":true,"v":)" : R"({"ok":false,"e":)");
  reply.json += '}';
  return std::move(reply.json);
}

bool is_openable_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ascii_lowercase(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

NavigationVerdict app_view_navigation(std::string_view uri, bool new_window, bool link_click) {
  if (new_window) return is_openable_url(uri) ? NavigationVerdict::open_with_system : NavigationVerdict::ignore;
  if (uri.starts_with(kAppOrigin) || uri.starts_with("blob:bv://app/") || uri == "about:blank" ||
      uri == "about:srcdoc") {
    return NavigationVerdict::load;
  }
  if (link_click && is_openable_url(uri)) return NavigationVerdict::open_with_system;
  return NavigationVerdict::ignore;
}

std::uint64_t EventSubscriptions::listen(std::string_view label, std::string_view event) {
  std::lock_guard lk(mutex_);
  const auto id = next_id_++;
  entries_.emplace(id, Entry{std::string(label), std::string(event)});
  return id;
}

void EventSubscriptions::unlisten(std::string_view label, std::uint64_t id) {
  std::lock_guard lk(mutex_);
  // A window can end only its own subscriptions.
  if (auto it = entries_.find(id); it != entries_.end() && it->second.label == label) entries_.erase(it);
}

void EventSubscriptions::forget_window(std::string_view label) {
  std::lock_guard lk(mutex_);
  std::erase_if(entries_, [&](const auto& item) { return item.second.label == label; });
}

std::vector<EventSubscriptions::Target> EventSubscriptions::targets(std::string_view event) {
  std::lock_guard lk(mutex_);
  std::vector<Target> out;
  for (const auto& [id, entry] : entries_) {
    if (entry.event == event) out.push_back({entry.label, id});
  }
  return out;
}

std::string event_record_json(std::string_view event, std::uint64_t id, const Json& payload) {
  Json record;
  record["event"] = event;
  record["id"] = id;
  record["payload"] = payload;
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string shell_command_refused_text(std::string_view command, std::string_view label) {
  return fmt::format("shell command {} is not allowed in window {}", command, label);
}

void route_bridge_call(const BridgeHost& host, const std::string& label, std::string command, Json args,
                       ReplyChannel reply) {
  CommandCall call;
  call.name = std::move(command);
  call.window_label = label;
  call.reply = std::move(reply);
  if (is_shell_command(call.name)) {
    if (!in_table(host.permissions, call.name)) {
      respond_failure(call, fmt::format("shell command {} not found", call.name));
    } else if (!shell_command_allowed(host.permissions, call.name, label)) {
      respond_failure(call, shell_command_refused_text(call.name, label));
    } else {
      try {
        respond_success(call, run_shell_command(host, label, call.name, args));
      } catch (const Error& e) {
        respond_failure(call, error_to_text(e));
      }
    }
    return;
  }
  call.payload = std::move(args);
  if (!command_dispatcher(host.app, call)) respond_failure(call, command_not_found_text(call.name));
}

}  // namespace bv
