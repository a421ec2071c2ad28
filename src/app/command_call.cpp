#include "app/command_call.h"

#include "base/log.h"

namespace bv {

ReplyChannel::ReplyChannel(Sink sink) : sink_(std::move(sink)) {}

void ReplyChannel::settle(CommandReply reply) {
  if (!sink_) {
    logger().error("a command call was answered twice; the second answer is dropped");
    return;
  }
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(reply));
}

namespace {

std::string error_reply_value(const std::string& text) {
  // Error texts are ours; a stray invalid byte must not make the reply unsendable.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void respond_success(CommandCall& call, const Json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    call.reply.settle({false, error_reply_value(e.what())});
    return;
  }
  call.reply.settle({true, std::move(text)});
}

void respond_failure(CommandCall& call, const std::string& text) { call.reply.settle({false, error_reply_value(text)}); }

}  // namespace bv
