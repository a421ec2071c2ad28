// A command call as the shell hands it to the dispatcher, and its one-shot reply
// channel. The window label comes from the shell's own record of which web view made
// the call; nothing the page sends can set it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace bv {

using RawBytes = std::vector<std::uint8_t>;
using CommandPayload = std::variant<Json, RawBytes>;

// What a settled call carries back: the accepted JSON text, or the rejection value
// (a JSON string holding the error text).
struct CommandReply {
  bool ok = false;
  std::string json;
};

// Consumed by the first reply; a second reply is a programming error and is dropped
// with a log line.
class ReplyChannel {
 public:
  using Sink = std::function<void(CommandReply)>;
  ReplyChannel() = default;
  explicit ReplyChannel(Sink sink);
  ReplyChannel(ReplyChannel&&) noexcept = default;
  ReplyChannel& operator=(ReplyChannel&&) noexcept = default;
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  void settle(CommandReply reply);
  bool settled() const { return !sink_; }

 private:
  Sink sink_;
};

struct CommandCall {
  std::string name;
  CommandPayload payload = Json(Json::value_t::object);
  // The label of the calling window; absent when the web view belongs to no window.
  std::optional<std::string> window_label;
  ReplyChannel reply;
};

// Accepts the call with `value` serialised to JSON; when serialising fails, the
// serialiser's message is the failure text.
void respond_success(CommandCall& call, const Json& value);
// Rejects the call with the error text as a JSON string.
void respond_failure(CommandCall& call, const std::string& text);

}  // namespace bv
