#include "hosts/dev_calls.h"

#include <array>

#include "app/app_state.h"
#include "base/error.h"

namespace bv {
namespace {

const DevCall* find_dev_call(std::string_view name) {
  const std::array tables = {groupware_dev_calls()};
  for (const auto& table : tables) {
    for (const auto& call : table) {
      if (call.name == name) return &call;
    }
  }
  return nullptr;
}

Task<void> answer(const DevCall* call, std::shared_ptr<AppHandle> app, Json args,
                  std::function<void(bool, std::string)> reply) {
  bool ok = true;
  std::string json;
  try {
    auto work = call->handler(std::move(app), std::move(args));
    json = json_to_text(co_await std::move(work));
  } catch (const Error& e) {
    ok = false;
    json = json_to_text(Json(e.message()));
  }
  reply(ok, std::move(json));
}

}  // namespace

void run_dev_call(const std::shared_ptr<AppHandle>& app, const std::string& name, Json args,
                  std::function<void(bool ok, std::string json)> reply) {
  const DevCall* call = find_dev_call(name);
  if (call == nullptr) {
    reply(false, json_to_text(Json("unknown dev call: " + name)));
    return;
  }
  spawn_detached(answer(call, app, std::move(args), std::move(reply)), "dev call");
}

}  // namespace bv
