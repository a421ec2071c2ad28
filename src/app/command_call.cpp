#include "app/command_call.h"

#include <ostream>
#include <streambuf>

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

// A text's length once escaped and quoted, control characters counted at six.
std::size_t quoted_length(const std::string& text) {
  std::size_t n = text.size() + 2;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '"' || u == '\\') {
      n += 1;
    } else if (u < 0x20) {
      n += 5;
    }
  }
  return n;
}

// At least the length of the compact text of `value`: every scalar but a text at
// more than any number needs.
std::size_t text_length_bound(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return quoted_length(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : value) n += text_length_bound(item) + 1;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) n += quoted_length(it.key()) + text_length_bound(*it) + 2;
      return n;
    }
    default:
      return 32;
  }
}

// Appends what the serialiser writes to a string.
class AppendingBuffer : public std::streambuf {
 public:
  explicit AppendingBuffer(std::string& out) : out_(out) {}

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::string& out_;
};

// Room left after the text for the envelope a host wraps around it (the bridge's
// {"ok":true,"v":...}), so wrapping needs no second buffer.
constexpr std::size_t kEnvelopeRoom = 16;

// The compact text in a buffer sized beforehand: a buffer that grows holds its old
// and its new copy at once, which for a 35 MB Base64 answer is a whole answer more.
std::string reply_text(const Json& value) {
  std::string text;
  text.reserve(text_length_bound(value) + kEnvelopeRoom);
  AppendingBuffer buffer(text);
  std::ostream out(&buffer);
  out.exceptions(std::ios::badbit);
  out << value;
  return text;
}

std::string error_reply_value(const std::string& text) {
  // Error texts are ours; a stray invalid byte must not make the reply unsendable.
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void respond_success(CommandCall& call, const Json& value) {
  std::string text;
  try {
    text = reply_text(value);
  } catch (const nlohmann::json::exception& e) {
    call.reply.settle({false, error_reply_value(e.what())});
    return;
  }
  call.reply.settle({true, std::move(text)});
}

void respond_failure(CommandCall& call, const std::string& text) { call.reply.settle({false, error_reply_value(text)}); }

}  // namespace bv
