#include "shell/host_script.h"

namespace bv {
namespace {

// __BV_KEY__ is replaced by the invoke key (64 hex digits, so no quoting issue).
constexpr std::string_view kHostScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.host;
  if (!channel || window.__bvHost) return;
  // Taken before any page script runs, so later changes to these globals cannot see
  // or redirect a call.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const key = "__BV_KEY__";
  const listeners = new Map();

  const settle = (envelope) => {
    const reply = parse(envelope);
    if (reply.ok) return reply.v;
    throw reply.e;
  };
  const invoke = (command, args) =>
    post(stringify({ key, command, args: args === undefined ? {} : args })).then(settle);

  const listen = async (event, handler) => {
    const id = await invoke("shell:event_listen", { event });
    listeners.set(id, handler);
    return () => {
      listeners.delete(id);
      return invoke("shell:event_unlisten", { id });
    };
  };

  const deliver = (record) => {
    const handler = listeners.get(record.id);
    if (handler) handler(record);
  };

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__bvHost", fixed(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, "__bvHostDeliver", fixed(deliver));
})();
)JS";

}  // namespace

std::string webkit_host_script(std::string_view invoke_key) {
  std::string script(kHostScript);
  const std::string_view marker = "__BV_KEY__";
  script.replace(script.find(marker), marker.size(), invoke_key);
  return script;
}

std::string event_delivery_script(std::string_view record_json) {
  std::string script = "window.__bvHostDeliver && window.__bvHostDeliver(";
  script += record_json;
  script += ");";
  return script;
}

}  // namespace bv
