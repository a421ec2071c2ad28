// Developer lines of brivant-headless, `{"id":N,"dev":NAME,"args":{...}}`: they reach
// core operations that no command serves (yet), for tests and by hand. They exist
// only in brivant-headless's line reader: never in the command table, the serve host
// or the desktop program. Each subject keeps its own table.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/runtime.h"

namespace bv {

class AppHandle;

// The answer's JSON value; a bv::Error is the call's error text.
using DevHandler = std::function<Task<Json>(std::shared_ptr<AppHandle> app, Json args)>;

struct DevCall {
  std::string_view name;
  DevHandler handler;
};

std::span<const DevCall> groupware_dev_calls();

// Runs the named call off the reading thread and answers once through `reply`
// (true and the JSON text of the value, or false and the JSON text of the error).
// An unknown name answers "unknown dev call: NAME".
void run_dev_call(const std::shared_ptr<AppHandle>& app, const std::string& name, Json args,
                  std::function<void(bool ok, std::string json)> reply);

}  // namespace bv
